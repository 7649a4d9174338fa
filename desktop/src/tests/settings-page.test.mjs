import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, waitFor, fire } from './harness.mjs';
import { fakeHost, HostError } from './chat-host.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

// A host that has every section's operation, unless `without` names it.
function ops(without = [], extra = {}) {
  const all = {
    'ai.get': { provider: 'p1', model: 'm1', models: ['m1'], providers: [{ id: 'p1', label: 'One', status: 'ready' }] },
    'voiceProvider.get': { provider: 'v1', providers: [] },
    'settings.get': { proactive: { quietHours: { enabled: true, start: '22:00', end: '07:00' } } },
    'rules.list': { rules: [] },
    'connector.list': { connectors: [] },
    'security.network': { enforced: true, rules: [], recent: [] },
    'usage.get': { today: 1.5, week: 120.4, month: 0, days: [] },
    'host.update.status': { current: '2.0', state: 'idle' },
    'device.status': { state: 'ready' },
    'phone.status': {},
    'messages.status': { enabled: true, state: 'ready', days: 1 },
    'clients.list': { clients: [] },
    ...extra,
  };
  for (const op of without) delete all[op];
  return all;
}

async function openSettings(options, pane) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const host = await fakeHost(page, {
    commands: { appearance_get: () => ({ theme: 'mono', mode: 'system' }), appearance_set: (a) => ({ theme: 'mono', mode: a.mode }), app_info: () => ({ version: '0.1.34' }) },
    ...options,
    globals: { __ZELK_PANE__: pane === undefined ? null : pane },
  });
  await page.goto(server.base + 'settings.html');
  return { page, host, context, errors };
}
const current = (page) => page.evaluate(() => ZelkSettings.S.current);
const sheet = (page) => page.locator('#sheet').evaluate((e) => e.textContent);
const loaded = (page) => waitFor(() => page.evaluate(() => Object.keys(ZelkSettings.S.data).length >= 10));

test('a host without rules.list has no Approvals section and the first visible section opens', async () => {
  const { page, context, errors } = await openSettings({ ops: ops(['rules.list', 'ai.get']) });
  await loaded(page);
  await waitFor(async () => (await current(page)) === 'voice');
  const sections = await page.locator('.section-btn').evaluateAll((b) => b.map((x) => x.dataset.section));
  assert.equal(sections.includes('approvals'), false);
  assert.equal(sections.includes('ai'), false);
  assert.equal(sections[0], 'voice');
  assert.equal(await page.title(), 'Voice · Zelk Settings');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the pane asked for opens first; a hidden one falls back to the first visible section', async () => {
  const asked = await openSettings({ ops: ops() }, 'updates');
  await loaded(asked.page);
  assert.equal(await current(asked.page), 'updates');
  assert.match(await sheet(asked.page), /Zelk 2\.0[\s\S]*Zelk is up to date/);
  await asked.context.close();
  const hidden = await openSettings({ ops: ops(['host.update.status']) }, 'updates');
  await loaded(hidden.page);
  await waitFor(async () => (await current(hidden.page)) === 'ai');
  await hidden.context.close();
});

test('chat-shown with a pane selects it; null changes nothing', async () => {
  const { page, context } = await openSettings({ ops: ops() });
  await loaded(page);
  await fire(page, 'chat-shown', 'usage');
  await waitFor(async () => (await current(page)) === 'usage');
  assert.match(await sheet(page), /Today\$1\.50This week\$120/);
  await fire(page, 'chat-shown', null);
  await page.waitForTimeout(30);
  assert.equal(await current(page), 'usage');
  await context.close();
});

test('Reload tools walks the older operations in order and stops at the first that works', async () => {
  const { page, host, context } = await openSettings({ ops: ops([], { 'mcp.list': {} }) }, 'connectors');
  await loaded(page);
  await page.click('text=Reload tools');
  await waitFor(async () => (await page.locator('#toast').evaluate((e) => e.textContent).catch(() => '')) === 'Tools reloaded');
  const tried = host.requests().map((f) => f.op).filter((op) => /reload|mcp/.test(op));
  assert.deepEqual(tried, ['connector.reload', 'mcp.reload', 'mcp.list']);
  assert.deepEqual(host.requests('mcp.list')[0].body, { refresh: true });
  await context.close();
});

test('settings.changed reloads Quiet hours on screen with the new settings, and nothing while AI is on screen', async () => {
  const { page, host, context } = await openSettings({ ops: ops() }, 'quiet');
  await loaded(page);
  assert.equal(await page.locator('input[type=time]').first().inputValue(), '22:00');
  const gets = () => host.requests('settings.get').length;
  const before = gets();
  await host.event('settings.changed', { proactive: { quietHours: { enabled: true, start: '21:30', end: '06:00' } } });
  await waitFor(async () => (await page.locator('input[type=time]').first().inputValue()) === '21:30');
  assert.equal(gets(), before, 'the event body is the new settings');
  await page.click('[data-section="ai"]');
  await waitFor(() => host.requests('ai.get').length === 2);
  // The reload may go on with the model list; count once the page has gone quiet.
  let count = -1;
  await waitFor(async () => {
    const seen = host.requests().length;
    await page.waitForTimeout(150);
    if (seen === host.requests().length) count = seen;
    return count >= 0;
  });
  await host.event('settings.changed', {});
  await page.waitForTimeout(50);
  assert.equal(host.requests().length, count);
  await context.close();
});

test('a switch whose change fails flips back and shows the error', async () => {
  const { page, host, context } = await openSettings({ ops: ops([], { 'settings.set': () => { throw new HostError('io', 'Disk full'); } }) }, 'privacy');
  await loaded(page);
  const sw = page.locator('.switch').first();
  assert.equal(await sw.isChecked(), true, 'hosts without privacy count as on');
  await sw.click();
  await waitFor(async () => (await page.locator('#toast').evaluate((e) => e.textContent).catch(() => '')) === 'Disk full');
  assert.equal(await sw.isChecked(), true);
  assert.deepEqual(host.requests('settings.set')[0].body, { patch: { privacy: { usageCounts: false } } });
  await context.close();
});

test('appearance: choosing Dark sets it through the app; a broadcast from the menu shows without reloading', async () => {
  const { page, host, context } = await openSettings({ ops: ops() }, 'appearance');
  await loaded(page);
  await page.selectOption('.mode-choice', 'dark');
  await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.mode)) === 'dark');
  assert.deepEqual(host.calls.filter((c) => c.command === 'appearance_set').map((c) => c.args), [{ theme: 'mono', mode: 'dark' }]);
  const gets = host.calls.filter((c) => c.command === 'appearance_get').length;
  await page.evaluate(() => ZelkTheme.apply({ theme: 'mono', mode: 'light' }));
  await waitFor(async () => (await page.inputValue('.mode-choice')) === 'light');
  assert.equal(host.calls.filter((c) => c.command === 'appearance_get').length, gets);
  await context.close();
});

test('a section that fails to load keeps an error badge and a Try again pane', async () => {
  let fail = true;
  const { page, context } = await openSettings({ ops: ops([], { 'usage.get': () => { if (fail) throw new HostError('io', 'Usage broke'); return { today: 2 }; } }) }, 'usage');
  await loaded(page);
  await waitFor(async () => /Couldn't load thisUsage broke/.test(await sheet(page)));
  assert.equal(await page.getAttribute('[data-section="usage"] .dot', 'title'), 'Usage broke');
  fail = false;
  await page.click('text=Try again');
  await waitFor(async () => /Today\$2\.00/.test(await sheet(page)));
  assert.equal(await page.locator('[data-section="usage"] .dot').count(), 0);
  await context.close();
});

test('About shows the app version and the protocol from ready', async () => {
  const { page, context } = await openSettings({ ops: ops() }, 'about');
  await loaded(page);
  await waitFor(async () => /Version 0\.1\.34/.test(await sheet(page)));
  assert.match(await sheet(page), /Protocol7[\s\S]*No paired devices\./);
  await context.close();
});

test('the model list comes from ai.models for the provider and keeps the current model', async () => {
  const { page, host, context } = await openSettings({
    ops: ops([], {
      'ai.get': { provider: 'p1', model: 'm0', providers: [{ id: 'p1', label: 'One', status: 'ready' }] },
      'ai.models': { models: ['m1', { id: 'm2', label: 'Model Two' }] },
      'ai.choose': {},
    }),
  }, 'ai');
  await loaded(page);
  assert.deepEqual(host.requests('ai.models').map((f) => f.body), [{ provider: 'p1' }]);
  const model = page.locator('.srow', { hasText: 'The model new conversations start on.' }).locator('select');
  await waitFor(async () => (await model.count()) === 1);
  const options = await model.locator('option').evaluateAll((o) => o.map((x) => [x.value, x.textContent]));
  assert.deepEqual(options, [['m0', 'm0'], ['m1', 'm1'], ['m2', 'Model Two']]);
  await model.selectOption('m2');
  await waitFor(() => host.requests('ai.choose').length === 1);
  assert.deepEqual(host.requests('ai.choose')[0].body, { provider: 'p1', model: 'm2' });
  await context.close();
});
