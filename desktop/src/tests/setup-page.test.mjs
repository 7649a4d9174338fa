// The setup page's frame and the screens driven by setup runs: start-up, navigation, the preview
// badge, welcome/license/Tailscale, the installation run, pairing, done, status and uninstall.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch } from './harness.mjs';
import { openSetup, startEvent } from './setup-harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser.close(); await srv.close(); });

const open = (cfg) => openSetup(browser, srv.base, cfg);
const SVG = '<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="264" height="264" viewBox="0 0 264 264" shape-rendering="crispEdges"><rect width="264" height="264" fill="#ffffff"/><path fill="#111111" d="M32 32h8v8h-8z"/></svg>';

test('the dry check runs on the welcome screen first, then the start screen shows', async () => {
  const h = await open({ start: 'pair', runs: { '[]': 'hold' } });
  try {
    await h.waitCalls('setup_run');
    assert.deepEqual(await h.calls('app_info'), [{}]);
    assert.deepEqual(await h.calls('setup_run'), [{ args: [], keys: null }]);
    assert.equal((await h.state()).screen, 'welcome');
    await h.waitText('Checking this Mac…');
    await h.feed(1, [], 0);
    await h.waitScreen('pair');
    assert.match(await h.screenText(), /Pair your iPhone/);
  } finally { await h.close(); }
});

test('only the exit of its own run ends the dry check; events of every run change the steps', async () => {
  const h = await open({ runs: { '[]': 'hold' } });
  try {
    await h.waitCalls('setup_run');
    await h.feed(7, [startEvent(['preflight']), { type: 'step.check', step: 'preflight', status: 'done', detail: 'M2 Mac' }], 0);
    await h.waitText('✓ Ready M2 Mac');
    await h.page.waitForTimeout(100);
    assert.equal((await h.state()).checked, false);
    await h.feed(1, [], 3);
    await h.ready();
  } finally { await h.close(); }
});

for (const c of [
  { name: 'licenses-accepted opens the license screen ticked', cfg: { start: 'licenses-accepted' }, screen: 'licenses', ticked: true },
  { name: 'an unknown start value opens welcome', cfg: { start: 'bogus' }, screen: 'welcome' },
  { name: 'the URL fragment names the screen when no start value is given', cfg: { hash: '#screen=uninstall' }, screen: 'uninstall' },
  { name: 'the start value wins over the URL fragment', cfg: { start: 'tailscale', hash: '#screen=uninstall' }, screen: 'tailscale' },
]) {
  test(`start screen: ${c.name}`, async () => {
    const h = await open(c.cfg);
    try {
      await h.ready();
      assert.equal((await h.state()).screen, c.screen);
      if (c.ticked) {
        assert.equal(await h.page.locator('#agree').isChecked(), true);
        assert.equal((await h.nextState()).disabled, false);
      }
    } finally { await h.close(); }
  });
}

// A setup tool may write without end: the page keeps a bounded part of a run (its newest events,
// a step's last log lines), so a flood leaves the page's heap where a short run leaves it.
test('a flood of setup events leaves the page no bigger than a short run does', async () => {
  const h = await open({ runs: { '[]': 'hold' } });
  try {
    await h.waitCalls('setup_run');
    const cdp = await h.context.newCDPSession(h.page);
    const send = async (from, count) => {
      await h.page.evaluate(([first, n]) => {
        const pad = 'x'.repeat(64 * 1024);
        for (let i = first; i < first + n; i++) {
          // Parsed afresh, as every event from the native side is: each line a string of its own.
          const event = JSON.parse(`{"type":"step.log","step":"preflight","line":"${i} ${pad}"}`);
          window.__fire('setup-event', { run: 1, event });
        }
      }, [from, count]);
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    };
    const short = await send(0, 50);  // past both bounds already
    const flood = await send(50, 2000);
    assert.ok(flood < short * 1.5, `${flood} bytes in use after 2,050 events, ${short} after 50`);
    await h.feed(1, [], 0);
    await h.ready();
  } finally { await h.close(); }
});

test('navigate events move between screens; an unknown id changes nothing; the stepper marks follow', async () => {
  const h = await open({});
  try {
    await h.ready();
    await h.fire('navigate', 'nonsense');
    assert.equal((await h.state()).screen, 'welcome');
    await h.go('status');
    const marks = await h.page.$$eval('#stepper li', (li) => li.map((x) => [x.className, x.textContent]));
    assert.equal(marks.length, 8);
    assert.ok(marks.every(([cls, text]) => cls === 'ok' && text.startsWith('✓ ')), JSON.stringify(marks));
    await h.go('keys');
    const onKeys = await h.page.$$eval('#stepper li', (li) => li.map((x) => x.className));
    assert.deepEqual(onKeys, ['ok', 'ok', 'ok', 'on', '', '', '', '']);
    await h.go('done');
    await h.go('uninstall');
    assert.deepEqual(await h.page.$$eval('#stepper li.ok, #stepper li.on', (li) => li.length), 0);
    assert.equal(await h.page.locator('#back').textContent(), 'Cancel');
    assert.deepEqual(await h.nextState(), { hidden: false, disabled: true, label: 'Uninstall' });
    await h.click('#back');
    await h.waitScreen('done');
  } finally { await h.close(); }
});

test('the mode badge shows Preview with the reason until a run says otherwise', async () => {
  const h = await open({
    answers: { app_info: { value: { mode: 'dry-run', fake: false, version: '0.1.34', bundled: false, previewReason: 'ZELK_PREVIEW=1' } } },
    runs: { '[]': 'hold' },
  });
  try {
    await h.waitCalls('setup_run');
    const badge = h.page.locator('#mode');
    await badge.waitFor({ state: 'visible' });
    assert.equal(await badge.textContent(), 'Preview');
    assert.equal(await badge.getAttribute('title'), 'Preview: ZELK_PREVIEW=1');
    await h.feed(1, [startEvent(['preflight'], 'apply')]);
    await badge.waitFor({ state: 'hidden' });
    await h.feed(1, [startEvent(['preflight'], 'dry-run')]);
    await badge.waitFor({ state: 'visible' });
  } finally { await h.close(); }
});

test('welcome: a ready Mac shows its description, the parts in place, and Continue', async () => {
  const ids = ['preflight', ...Array.from({ length: 16 }, (_, i) => `part-${String.fromCharCode(97 + i)}`), 'pair', 'imessage'];
  const events = [startEvent(ids),
    { type: 'step.check', step: 'preflight', status: 'done', detail: 'Apple M2 Pro; macOS 15.1; 32 GB memory; rosetta is missing' },
    { type: 'step.done', step: 'preflight' },
    ...['part-a', 'part-b', 'part-c', 'part-d', 'pair'].map((s) => ({ type: 'step.done', step: s }))];
  const h = await open({ runs: { '[]': events } });
  try {
    await h.ready();
    const text = await h.screenText();
    assert.match(text, /✓ Ready Apple M2 Pro/);
    assert.deepEqual(await h.page.$$eval('#screen li', (li) => li.map((x) => x.textContent)), ['macOS 15.1.', '32 GB memory.', 'Rosetta is missing.']);
    assert.match(text, /5 of 17 parts are already in place\. Setup does the rest\./);
    assert.match(text, /and about 30 GB of free space\./);
    await h.next();
    await h.waitScreen('licenses');
  } finally { await h.close(); }
});

for (const c of [
  { availableGb: 40, freeGb: 25, purge: true },
  { availableGb: 40, freeGb: 40, purge: false },
]) {
  test(`welcome: too little disk space (available ${c.availableGb}, free ${c.freeGb})`, async () => {
    const disk = { needGb: 60, comfortGb: 80, availableGb: c.availableGb, freeGb: c.freeGb, shortGb: 20 };
    const h = await open({ runs: {
      '[]': [startEvent(['preflight', 'avd']), { type: 'step.blocked', step: 'preflight', detail: 'disk', data: { disk } }],
      '["--only","preflight"]': 'hold',
    } });
    try {
      await h.ready();
      const text = await h.screenText();
      assert.match(text, /✗ Not enough disk space/);
      assert.match(text, /This Mac has 40 GB available/);
      assert.equal(text.includes('(25 GB free right now, plus space macOS can clear on its own)'), c.purge);
      assert.match(text, /so free up about 20 GB:/);
      assert.match(text, /and at least 60 GB of free space\./);
      assert.equal(text.includes('parts are already in place'), false);
      assert.equal((await h.nextState()).disabled, true);
      await h.click('[data-action="recheck-mac"]');
      await h.waitCalls('setup_run', undefined, 2);
      assert.deepEqual((await h.calls('setup_run'))[1], { args: ['--only', 'preflight'], keys: null });
      const recheck = h.page.locator('[data-action="recheck-mac"]');
      assert.equal(await recheck.isDisabled(), true);
      assert.match(await recheck.textContent(), /Checking…/);
      assert.equal(await h.page.locator('#screen .busy-line').textContent(), 'recheck');
      await h.feed(2, [{ type: 'step.check', step: 'preflight', status: 'done', detail: 'Mac' }], 0);
      await h.page.waitForFunction(() => !document.getElementById('next').disabled);
    } finally { await h.close(); }
  });
}

test('text from the host is shown as text, never as markup', async () => {
  const evil = '<img src=x id=inj onerror="window.__hit=1">';
  const h = await open({
    runs: { '[]': [startEvent(['preflight']), { type: 'step.blocked', step: 'preflight', detail: evil }] },
    answers: { uninstall_plan: { value: [`Remove ${evil}`, 'Stop "the" agent & its phone'] } },
  });
  try {
    await h.ready();
    assert.match(await h.screenText(), /Zelk can't install on this Mac <img src=x id=inj/);
    await h.go('uninstall');
    await h.waitText('Stop "the" agent & its phone');
    assert.match(await h.screenText(), /Remove <img src=x/);
    assert.equal(await h.page.locator('#inj').count(), 0);
    assert.equal(await h.page.evaluate(() => window.__hit), undefined);
  } finally { await h.close(); }
});

test('license: ticking and unticking the box enables and disables Continue at once', async () => {
  const h = await open({ start: 'licenses' });
  try {
    await h.waitScreen('licenses');
    assert.equal((await h.nextState()).disabled, true);
    await h.page.locator('#agree').check();
    assert.equal((await h.nextState()).disabled, false);
    await h.page.locator('#agree').uncheck();
    assert.equal((await h.nextState()).disabled, true);
    await h.click('#back');
    await h.waitScreen('welcome');
  } finally { await h.close(); }
});

test('tailscale: a login request without a state shows the login card; Open Tailscale runs the step', async () => {
  const needs = { type: 'step.needs-user', step: 'tailscale', action: 'tailscale-login', detail: 'log in', data: { hint: 'Click the menu bar icon.' } };
  const h = await open({ start: 'tailscale', runs: { '[]': [startEvent(['tailscale']), needs], '["--only","tailscale"]': 'hold', '["--apply","--only","tailscale"]': 'hold' } });
  try {
    await h.waitScreen('tailscale');
    let text = await h.screenText();
    assert.match(text, /Log in to Tailscale/);
    assert.match(text, /Click the menu bar icon\./);
    assert.equal(await h.page.locator('#screen [data-action="open"]').count(), 0, 'no link without a url');
    await h.click('[data-action="ts-apply"]');
    await h.waitFor(() => h.calls('setup_run').some((c) => c.args[0] === '--apply'));
    assert.deepEqual((await h.calls('setup_run')).at(-1), { args: ['--apply', '--only', 'tailscale'], keys: null });
    const n = await h.runCount();
    await h.feed(n, [{ ...needs, url: 'https://login.example/a' }], 0);
    await h.page.locator('#screen [data-action="open"][data-url="https://login.example/a"]').waitFor();
    text = await h.screenText();
    assert.equal((await h.nextState()).disabled, true);
  } finally { await h.close(); }
});

test('tailscale: each state has its card, and links only where the tool gave an address', async () => {
  const h = await open({ start: 'tailscale', runs: { '[]': [startEvent(['tailscale'])], '["--only","tailscale"]': 'hold' } });
  const needs = (more) => ({ type: 'step.needs-user', step: 'tailscale', detail: 'Tool says so', ...more });
  const cases = [
    { ev: needs({ url: 'https://apps.example/ts', data: { state: 'not-installed', downloadUrl: 'https://dl.example/ts.pkg' } }),
      word: 'Install Tailscale', urls: ['https://apps.example/ts', 'https://dl.example/ts.pkg'], text: 'After installing, open Tailscale and allow its VPN configuration when macOS asks.' },
    { ev: needs({ action: 'install-tailscale' }), word: 'Install Tailscale', urls: [null], text: 'Download from tailscale.com' },
    { ev: needs({ url: 'x-settings:vpn', data: { state: 'vpn-not-approved', hint: 'Look for the prompt.' } }),
      word: 'Allow Tailscale’s VPN', urls: ['x-settings:vpn'], apply: true, text: 'Look for the prompt.' },
    { ev: needs({ data: { state: 'cli-unreachable' } }), word: 'Tailscale isn’t answering', urls: [], apply: true, text: 'Tool says so' },
    { ev: needs({ data: { state: 'starting' } }), word: 'Tailscale is connecting', urls: [], apply: true },
    { ev: needs({ data: { state: 'stopped' } }), word: 'Connect Tailscale', urls: [], apply: true },
    { ev: needs({ url: 'https://admin.example/m', data: { state: 'needs-machine-auth' } }), word: 'Approve this Mac', urls: ['https://admin.example/m'] },
    { ev: needs({ action: 'enable-tailscale-https', url: 'https://admin.example/dns' }), word: 'Turn on two Tailscale settings', urls: ['https://admin.example/dns'], text: 'turn on MagicDNS and HTTPS Certificates' },
    { ev: needs({ data: { state: 'magicdns-off' } }), word: 'Turn on two Tailscale settings', urls: [] },
    { ev: needs({ data: { state: 'something-new' } }), word: 'Looking for Tailscale…', urls: [] },
  ];
  try {
    await h.waitScreen('tailscale');
    await h.ready();
    for (const c of cases) {
      await h.feed(1, [c.ev]);
      const text = await h.screenText();
      const where = JSON.stringify(c.ev);
      assert.ok(text.includes(c.word), `${where}: ${text}`);
      if (c.text) assert.ok(text.includes(c.text), `${where}: ${c.text}`);
      const urls = await h.page.$$eval('#screen .card [data-action="open"]', (els) => els.map((e) => e.dataset.url));
      assert.deepEqual(urls.filter((u) => !c.urls.includes(null) || u !== 'https://tailscale.com/download/mac'), c.urls.filter((u) => u !== null), where);
      assert.equal(await h.page.locator('#screen [data-action="ts-apply"]').count(), c.apply ? 1 : 0, where);
      assert.equal((await h.nextState()).disabled, true);
    }
    await h.feed(1, [{ type: 'step.done', step: 'tailscale', detail: 'mac.tail.ts.net' },
      { type: 'setup.done', facts: { 'tailscale.login': 'jo@example.com', 'tailscale.previousLogin': 'old@example.com', publicUrl: 'https://mac.tail.ts.net:7443' } }]);
    const text = await h.screenText();
    assert.match(text, /✓ Connected\s+as jo@example\.com · this Mac is mac\.tail\.ts\.net/);
    assert.match(text, /Zelk was set up with a different Tailscale account \(old@example\.com\)/);
    assert.match(text, /at https:\/\/mac\.tail\.ts\.net:7443\./);
    assert.equal((await h.nextState()).disabled, false);
    await h.next();
    await h.waitScreen('keys');
  } finally { await h.close(); }
});

test('Copy diagnostics on the Tailscale card confirms the copy', async () => {
  const h = await open({ start: 'tailscale', runs: { '[]': [startEvent(['tailscale']), { type: 'step.needs-user', step: 'tailscale', data: { state: 'stopped', diagnostics: 'tailscale status: stopped' } }], '["--only","tailscale"]': 'hold' } });
  try {
    await h.waitScreen('tailscale');
    await h.click('[data-action="copy-diag"][data-step="tailscale"]');
    await h.page.locator('#toast', { hasText: 'Diagnostics copied' }).waitFor();
  } finally { await h.close(); }
});

test('tailscale: the screen re-runs its step every few seconds while it waits', async () => {
  const h = await open({ start: 'tailscale', runs: { '[]': [startEvent(['tailscale']), { type: 'step.check', step: 'tailscale', status: 'todo' }] } });
  try {
    await h.waitScreen('tailscale');
    await h.waitText('Tailscale isn’t running');
    await h.waitCalls('setup_run', undefined, 2);
    assert.deepEqual((await h.calls('setup_run'))[1], { args: ['--only', 'tailscale'], keys: null });
  } finally { await h.close(); }
});

test('tailscale: skipping asks first, then defers the Tailscale steps until the step is done', async () => {
  const h = await open({ start: 'tailscale', runs: { '[]': [startEvent(['tailscale']), { type: 'step.check', step: 'tailscale', status: 'todo' }], '["--only","tailscale"]': 'hold' } });
  try {
    await h.waitScreen('tailscale');
    await h.click('[data-action="ts-skip"]');
    await h.waitText('Continue without Tailscale?');
    await h.click('[data-action="ts-skip-yes"]');
    await h.waitScreen('keys');
    assert.equal((await h.state()).tsSkipped, true);
    await h.feed(1, [{ type: 'step.done', step: 'tailscale' }]);
    assert.equal((await h.state()).tsSkipped, false);
  } finally { await h.close(); }
});

test('installation: progress, a failure in plain words, and Try again from that step', async () => {
  const h = await open({ start: 'licenses-accepted', runs: { '["--apply","--accept-android-licenses"]': 'hold', '["--apply","--accept-android-licenses","--from","android-sdk"]': 'hold' } });
  try {
    await h.ready();
    await h.go('setup');
    await h.waitCalls('setup_run', undefined, 2);
    assert.deepEqual((await h.calls('setup_run'))[1], { args: ['--apply', '--accept-android-licenses'], keys: null });
    await h.feed(2, [startEvent(['preflight', 'android-sdk', 'avd', 'pair']),
      { type: 'step.done', step: 'preflight' },
      { type: 'step.start', step: 'android-sdk' },
      { type: 'step.progress', step: 'android-sdk', pct: 50, message: 'Downloading' }]);
    let text = await h.screenText();
    assert.match(text, /Setting up the phone/);
    assert.match(text, /Title of android-sdk · Downloading/);
    assert.match(text, /50% · Downloading/);
    assert.equal(await h.page.locator('#screen progress').getAttribute('value'), '50');
    assert.equal(await h.page.locator('#steps-card li').count(), 3, 'pair has a screen of its own');
    assert.equal(await h.page.locator('#hint').textContent(), 'You can close this window. Setup keeps going.');
    await h.feed(2, [{ type: 'step.log', step: 'android-sdk', line: 'GET https://dl.example/a' },
      { type: 'step.error', step: 'android-sdk', message: 'curl: (28) ETIMEDOUT after 30s' }], 1);
    await h.waitText('Setup stopped');
    text = await h.screenText();
    assert.match(text, /Couldn't reach the internet\.\n+Check your connection, then try again\./);
    assert.equal((await h.nextState()).disabled, true);
    await h.click('[data-action="retry"][data-step="android-sdk"]');
    await h.waitCalls('setup_run', undefined, 3);
    assert.deepEqual((await h.calls('setup_run'))[2], { args: ['--apply', '--accept-android-licenses', '--from', 'android-sdk'], keys: null });
    await h.waitText('Setting up the phone');
    assert.equal((await h.state()).steps['android-sdk'].error, null);
  } finally { await h.close(); }
});

// A plan as long as a tool may name, and events for steps outside the plan past the page's bound
// for them: every step is shown running in its turn, the progress moves as a short plan's does, and
// the failed last step is told with its message.
for (const c of [
  { name: 'a plan of 17 steps', steps: 17, outsideEach: 0 },
  { name: 'a plan of 150 steps', steps: 150, outsideEach: 0 },
  { name: 'a plan of 17 steps among events for 170 steps outside it', steps: 17, outsideEach: 10 },
]) {
  test(`installation: ${c.name} shows each step in its turn and the failed one`, async () => {
    const h = await open({ runs: { '["--apply"]': 'hold' } });
    try {
      await h.ready();
      await h.go('setup');
      await h.waitCalls('setup_run', undefined, 2);
      const ids = Array.from({ length: c.steps }, (_, i) => `step-${i}`);
      await h.feed(2, [startEvent(ids)]);
      const shown = () => h.page.evaluate(() => ({
        lead: document.querySelector('#screen .lead').textContent,
        progress: Number(document.querySelector('#screen progress').getAttribute('value')),
        rows: [...document.querySelectorAll('#steps-card li')].map((li) => li.dataset.step),
      }));
      let outside = 0;
      const missed = [];
      for (const [i, id] of ids.entries()) {
        const flood = Array.from({ length: c.outsideEach }, () => ({ type: 'step.log', step: `outside-${outside++}`, line: 'x' }));
        await h.feed(2, [...flood, { type: 'step.start', step: id }, { type: 'step.progress', step: id, pct: 50, message: 'Working' }]);
        const now = await shown();
        const want = { lead: `Title of ${id} · Working`, progress: Math.round(((i + 0.5) / c.steps) * 100), rows: ids };
        if (JSON.stringify(now) !== JSON.stringify(want)) missed.push({ id, lead: now.lead, progress: now.progress, rows: now.rows.length });
        const last = i === c.steps - 1;
        await h.feed(2, [last ? { type: 'step.error', step: id, message: 'curl: (28) ETIMEDOUT after 30s' } : { type: 'step.done', step: id }]);
      }
      assert.deepEqual(missed, []);
      await h.feed(2, [{ type: 'setup.done', facts: {} }], 1);
      await h.waitText('Setup stopped');
      const end = await shown();
      assert.deepEqual(end, { lead: `${c.steps - 1} of ${c.steps} done`, progress: 100, rows: ids });
      const failed = h.page.locator(`#steps-card li[data-step="step-${c.steps - 1}"]`);
      assert.match(await failed.innerText(), /Couldn't reach the internet\.\n+Check your connection, then try again\./);
      assert.equal(await failed.locator('details pre').textContent(), 'curl: (28) ETIMEDOUT after 30s');
      assert.equal(await h.page.locator('#steps-card .ic.bad').count(), 1);
      assert.equal(await h.page.locator('#steps-card .ic.done').count(), c.steps - 1);
    } finally { await h.close(); }
  });
}

test('installation: with Tailscale skipped the finished run asks for Tailscale and Continue goes to done', async () => {
  const steps = ['preflight', 'avd', 'tailscale', 'publish', 'services'];
  const h = await open({ start: 'tailscale', runs: {
    '[]': [startEvent(steps), { type: 'step.check', step: 'tailscale', status: 'todo' }],
    '["--only","tailscale"]': 'hold',
    '["--apply"]': [{ type: 'step.done', step: 'preflight' }, { type: 'step.done', step: 'avd' }],
  } });
  try {
    await h.waitScreen('tailscale');
    await h.click('[data-action="ts-skip"]');
    await h.click('[data-action="ts-skip-yes"]');
    await h.waitScreen('keys');
    await h.go('setup');
    await h.waitText('The phone is ready. Connect Tailscale to finish.');
    assert.equal(await h.page.locator('#steps-card li', { hasText: 'After Tailscale is connected' }).count(), 3);
    assert.equal(await h.page.locator('#screen progress').getAttribute('value'), '100');
    await h.next();
    await h.waitScreen('done');
  } finally { await h.close(); }
});

test('installation: a finished preview says so and marks the steps a real run would do', async () => {
  const h = await open({
    answers: { app_info: { value: { mode: 'dry-run', fake: true, version: '0.1.34', bundled: false, previewReason: null } } },
    runs: { '["--apply"]': [startEvent(['preflight', 'avd', 'emulator'], 'dry-run'),
      { type: 'step.done', step: 'preflight' },
      { type: 'step.would', step: 'avd', actions: ['create'] },
      { type: 'step.would', step: 'emulator', actions: ['boot'] }] },
  });
  try {
    await h.ready();
    await h.go('setup');
    await h.waitText('Preview complete');
    assert.match(await h.screenText(), /Preview: nothing was changed\./);
    assert.equal(await h.page.locator('#steps-card .ic.would').count(), 2);
    assert.equal(await h.page.locator('#hint').textContent(), '');
  } finally { await h.close(); }
});

test('installation: a run that fails to start shows why and stays unfinished', async () => {
  const why = "Zelk's setup tool didn't start. Reinstall Zelk from https://zelk.example.";
  const h = await open({ answers: { setup_run: { error: why } } });
  try {
    await h.ready();
    await h.go('setup');
    await h.page.locator('#toast', { hasText: why }).waitFor();
    assert.match(await h.screenText(), /Setting up the phone/);
    assert.equal((await h.nextState()).disabled, true);
  } finally { await h.close(); }
});

test('pairing: a code offered by the setup tool is drawn without asking for a new one', async () => {
  const qr = '{"code":"AB12","url":"https://mac.tail.ts.net"}';
  const h = await open({ start: 'pair', runs: { '[]': [startEvent(['pair']), { type: 'step.needs-user', step: 'pair', data: { qr } }] }, answers: { qr_svg: { value: SVG } } });
  try {
    await h.waitScreen('pair');
    await h.page.locator('#screen .qr svg path').waitFor();
    assert.deepEqual(await h.calls('qr_svg'), [{ text: qr }]);
    assert.deepEqual(await h.calls('pair_code'), []);
    await h.waitFor(() => h.reports.some((r) => r.screen === 'pair' && r.text.endsWith('[next enabled] [qr 2]')));
  } finally { await h.close(); }
});

test('pairing: the QR image keeps only its shapes', async () => {
  const bad = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="window.__hit=1"><script>window.__hit=2</script><rect width="10" height="10" fill="#ffffff"/><foreignObject><div id="inj">x</div></foreignObject><path d="M0 0h1v1z" fill="#111111" onclick="x()"/></svg>';
  const h = await open({ start: 'pair', runs: { '[]': [startEvent(['pair']), { type: 'step.needs-user', step: 'pair', data: { qr: 'x' } }] }, answers: { qr_svg: { value: bad } } });
  try {
    await h.waitScreen('pair');
    await h.page.locator('#screen .qr svg path').waitFor();
    const html = await h.page.locator('#screen .qr').innerHTML();
    assert.doesNotMatch(html, /script|onload|onclick|foreignObject|inj/);
    assert.match(html, /<rect[^>]*fill="#ffffff"/);
  } finally { await h.close(); }
});

test('pairing: New code needs the Tailscale address; a preview code is marked', async () => {
  const h = await open({ start: 'pair', answers: {
    qr_svg: { value: SVG },
    pair_code: { value: { qr: '{"code":"PREVIEW0","url":"https://mac.tail.ts.net"}', code: 'PREVIEW0', url: 'https://mac.tail.ts.net', preview: true } },
  } });
  try {
    await h.waitScreen('pair');
    await h.click('[data-action="pair-new"]');
    await h.page.locator('#toast', { hasText: 'Connect Tailscale before making a pairing code.' }).waitFor();
    assert.deepEqual(await h.calls('pair_code'), []);
    await h.feed(1, [{ type: 'setup.done', facts: { publicUrl: 'https://mac.tail.ts.net' } }]);
    await h.click('[data-action="pair-new"]');
    await h.waitText('Preview code. It can’t be used for pairing.');
    assert.deepEqual(await h.calls('pair_code'), [{ url: 'https://mac.tail.ts.net' }]);
    assert.deepEqual(await h.calls('qr_svg'), [{ text: '{"code":"PREVIEW0","url":"https://mac.tail.ts.net"}' }]);
    assert.equal(await h.page.locator('#screen .qr svg').count(), 1);
  } finally { await h.close(); }
});

test('pairing: a failing pairing code is shown and the button stays', async () => {
  const h = await open({ start: 'pair', runs: { '[]': [{ type: 'setup.done', facts: { publicUrl: 'https://m.ts.net' } }] }, answers: { pair_code: { error: "Couldn't make a pairing code. Try again." } } });
  try {
    await h.waitScreen('pair');
    await h.click('[data-action="pair-new"]');
    await h.page.locator('#toast', { hasText: "Couldn't make a pairing code. Try again." }).waitFor();
    await h.page.locator('#screen button', { hasText: 'Show a pairing code' }).waitFor();
  } finally { await h.close(); }
});

for (const c of [{ name: 'shows the invitation QR once paired', ok: true }, { name: 'has no side column when the invitation QR fails', ok: false }]) {
  test(`abilities: ${c.name}`, async () => {
    const h = await open({ start: 'abilities', runs: { '[]': [startEvent(['pair']), { type: 'step.done', step: 'pair', detail: 'Paired with iPhone' }] },
      answers: { qr_svg: c.ok ? { value: SVG } : { error: 'too long' } } });
    try {
      await h.waitScreen('abilities');
      await h.waitCalls('qr_svg');
      assert.match((await h.calls('qr_svg'))[0].text, /^https:\/\//);
      if (c.ok) {
        await h.waitText('Get Zelk on another iPhone');
        assert.equal(await h.page.locator('#screen .qr-sm svg').count(), 1);
      } else {
        await h.page.waitForTimeout(50);
        assert.equal(await h.page.locator('#screen .abilities.wide').count(), 1);
      }
      assert.equal(await h.page.locator('#screen .ab-list .card').count(), 6);
    } finally { await h.close(); }
  });
}

test('done: the host state follows status events; Close hides the window; a failing Open logs is shown', async () => {
  const h = await open({ start: 'done', runs: { '[]': [startEvent(['tailscale']), { type: 'step.check', step: 'tailscale', status: 'todo' }] },
    answers: { daemon_status: { value: { running: false, detail: 'connection refused' } }, open_logs: { error: 'No such file or directory (os error 2)' } } });
  try {
    await h.waitScreen('done');
    await h.waitText('Not running');
    assert.match(await h.screenText(), /connection refused/);
    assert.match(await h.screenText(), /Tailscale isn't connected yet/);
    await h.fire('status', { running: true, detail: 'healthy' });
    await h.waitText('healthy');
    assert.match(await h.screenText(), /Running/);
    await h.click('[data-action="logs"]');
    await h.page.locator('#toast', { hasText: 'No such file or directory (os error 2)' }).waitFor();
    assert.equal((await h.nextState()).label, 'Close');
    await h.next();
    await h.waitCalls('hide_window');
    await h.click('[data-action="go-tailscale"]');
    await h.waitScreen('tailscale');
  } finally { await h.close(); }
});

test('status: a host known not to run shows Not running; notices become toasts', async () => {
  const h = await open({ start: 'status', answers: { daemon_status: { value: { running: false, detail: 'stopped' } } } });
  try {
    await h.waitScreen('status');
    await h.waitText('Not running');
    await h.fire('notice', 'Zelk restarted.');
    await h.page.locator('#toast', { hasText: 'Zelk restarted.' }).waitFor();
    await h.next();
    await h.waitScreen('done');
  } finally { await h.close(); }
});

test('the live face replaces the still image and is moved, not rebuilt, with each screen\'s mood', async () => {
  const stub = `window.__faces = [];
window.ZelkFace = { available: true, badge(o) {
  const el = document.createElement('span'); el.className = 'zface-badge';
  const rec = { opts: o, sets: [], attached: 0, el }; window.__faces.push(rec);
  return { el, set(e, x) { rec.sets.push([e, !!(x && x.amber)]); }, attached() { rec.attached++; } };
} };`;
  const fsrv = await startServer({ 'face.js': stub, 'zelk-face.js': '' });
  const context = await browser.newContext();
  try {
    const h = await openSetup(browser, fsrv.base, { start: 'licenses' });
    await h.waitScreen('licenses');
    const r = await h.page.evaluate(() => {
      const [brand, screen] = window.__faces;
      return {
        count: window.__faces.length,
        brandIsFace: document.getElementById('brand-face') === brand.el,
        labels: window.__faces.map((f) => f.opts.label),
        inSlot: document.querySelector('[data-face-slot]').firstChild === screen.el,
        last: screen.sets.at(-1), brandLast: brand.sets.at(-1),
      };
    });
    assert.deepEqual(r, { count: 2, brandIsFace: true, labels: ['Zelk', "Zelk's face"], inSlot: true, last: ['needsYou', true], brandLast: ['needsYou', true] });
    await h.page.locator('#agree').check();
    await h.next();
    await h.waitScreen('tailscale');
    const again = await h.page.evaluate(() => ({
      count: window.__faces.length,
      inSlot: document.querySelector('[data-face-slot]').firstChild === window.__faces[1].el,
    }));
    assert.deepEqual(again, { count: 2, inSlot: true });
    await h.close();
    const still = await startServer({ 'face.js': '', 'zelk-face.js': '' });
    const h2 = await openSetup(browser, still.base, {});
    await h2.ready();
    assert.equal(await h2.page.locator('#brand-face').evaluate((e) => e.tagName), 'IMG');
    assert.deepEqual(h2.errors, []);
    await h2.close();
    await still.close();
  } finally { await context.close(); await fsrv.close(); }
});

test('a toast hides 4 s after the latest one', async () => {
  const h = await open({ clock: true });
  try {
    await h.page.clock.runFor(50);
    await h.ready();
    const toast = h.page.locator('#toast');
    await h.fire('notice', 'first');
    await h.page.clock.runFor(3000);
    await h.fire('notice', 'second');
    await h.page.clock.runFor(3000);
    assert.equal(await toast.isVisible(), true);
    assert.equal(await toast.textContent(), 'second');
    await h.page.clock.runFor(1100);
    assert.equal(await toast.isVisible(), false);
  } finally { await h.close(); }
});
