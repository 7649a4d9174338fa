import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, waitFor, fire } from './harness.mjs';
import { fakeHost, HostError, deferred } from './chat-host.mjs';

let server, browser;
before(async () => { server = await startServer(); browser = await launch(); });
after(async () => { await browser?.close(); await server?.close(); });

const main = { conv: 'm', kind: 'main', status: 'working', state: 'idle', autonomy: 'ask', updated: '2026-01-01T00:00:00Z' };
const task = (conv, extra = {}) => ({ conv, kind: 'task', title: 'Task ' + conv, status: 'working', state: 'idle', autonomy: 'ask', updated: '2026-01-01T00:00:00Z', ...extra });
const opened = (rec, events = [], pending = {}) => ({ conv: rec, history: { events, from: 0, more: false }, pending });

async function openChat(options, { retryDelays } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const host = await fakeHost(page, options);
  if (retryDelays) {
    // Reconnect timers record their delay and run at once until released;
    // after that they are held so the test can look at each one.
    await page.addInitScript(() => {
      const real = window.setTimeout;
      let held = false;
      window.__retryDelays = [];
      window.__releaseRetries = () => { held = true; window.__pending && window.__pending(); };
      window.setTimeout = (fn, ms, ...rest) => {
        if (typeof fn === 'function' && fn.name === 'connect') {
          window.__retryDelays.push(ms);
          if (window.__retryDelays.length < 7) return real(fn, 0);
          if (!held) { window.__pending = fn; return 0; }
          return real(fn, 0);
        }
        return real(fn, ms, ...rest);
      };
    });
  }
  await page.goto(server.base + 'chat.html');
  return { page, host, context, errors };
}
const text = (page, sel) => page.locator(sel).first().evaluate((e) => e.textContent);
const toastText = (page) => page.locator('#toast').evaluate((e) => e.textContent);

test('on ready the page lists, opens the first conversation and reports focus', async () => {
  const { page, host, context, errors } = await openChat({
    ops: {
      'conv.list': { conversations: [main, task('t1')] },
      'conv.open': (b) => opened(b.conv === 'm' ? main : task('t1'), [{ seq: 1, kind: 'msg.user', body: { text: 'hello **there**' } }]),
      'client.state': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.deepEqual(host.requests().map((f) => [f.id, f.op]), [['q1', 'conv.list'], ['q2', 'conv.open'], ['q3', 'client.state']]);
  assert.deepEqual(host.requests('conv.open')[0].body, { conv: 'm', tail: 20 });
  assert.equal(await text(page, '#title'), 'Main chat');
  assert.equal(await page.locator('#log .msg.user strong').innerText(), 'there');
  assert.equal(await page.getAttribute('#dot', 'title'), 'Connected to Zelk on this Mac');
  assert.equal(await page.isHidden('#banner'), true);
  assert.match(await text(page, '#convs'), /Active tasks[\s\S]*Task t1/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a conversation opened after another wins; the earlier late answer is dropped and closed', async () => {
  const slowA = deferred();
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [task('a'), task('b')] },
      'conv.open': (b) => (b.conv === 'a' && host.requests('conv.open').length > 1 ? slowA.promise : opened(task(b.conv), [{ seq: 1, kind: 'msg.user', body: { text: 'in ' + b.conv } }])),
      'conv.close': {}, 'client.state': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  await page.click('#convs .conv[data-conv="b"]');
  await waitFor(async () => (await text(page, '#title')) === 'Task b');
  await page.click('#convs .conv[data-conv="a"]');
  await page.click('#convs .conv[data-conv="b"]');
  await waitFor(() => host.requests('conv.open').length === 4);
  slowA.resolve(opened(task('a'), [{ seq: 1, kind: 'msg.user', body: { text: 'in a' } }]));
  await waitFor(() => host.requests('conv.close').some((f) => f.body.conv === 'a' && host.requests('conv.close').indexOf(f) > 0));
  assert.equal(await text(page, '#title'), 'Task b');
  assert.match(await text(page, '#log'), /in b/);
  await context.close();
});

test('events: other conversations only update the sidebar, repeated sequence numbers are dropped', async () => {
  const { page, host, context } = await openChat({
    ops: { 'conv.list': { conversations: [main, task('t1')] }, 'conv.open': opened(main, [{ seq: 5, kind: 'msg.user', body: { text: 'first' } }]), 'client.state': {} },
  });
  await waitFor(() => host.requests('client.state').length);
  await host.event('msg.user', { text: 'elsewhere' }, { conv: 't1', seq: 9 });
  await host.event('conv.updated', task('t1', { title: 'Renamed' }), { conv: 't1', seq: 10 });
  await host.event('msg.user', { text: 'again' }, { conv: 'm', seq: 5 });
  await host.event('msg.user', { text: 'new' }, { conv: 'm', seq: 6 });
  await waitFor(async () => /new/.test(await text(page, '#log')));
  const log = await text(page, '#log');
  assert.doesNotMatch(log, /elsewhere|again/);
  assert.equal((log.match(/first/g) || []).length, 1);
  assert.match(await text(page, '#convs'), /Renamed/);
  await context.close();
});

test('host text and markdown never become markup', async () => {
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [{ ...main, title: '<b>x</b>' }] },
      'conv.open': opened(main, [
        { seq: 1, kind: 'msg.user', body: { text: '<img src=x onerror="window.__pwned=1"> [a](javascript:alert(1))' } },
        { seq: 2, kind: 'notice', body: { level: 'warn', text: '<script>window.__pwned=2</script>' } },
      ]),
      'client.state': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.equal(await page.locator('#log img').count(), 0);
  assert.equal(await page.locator('#log a').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await text(page, '#log'), /<img src=x/);
  await context.close();
});

test('sending trims the text, clears the draft and reports a queued message', async () => {
  const { page, host, context } = await openChat({
    ops: { 'conv.list': { conversations: [main] }, 'conv.open': opened({ ...main, state: 'running' }), 'client.state': {}, 'msg.send': { queued: true, steered: true } },
  });
  await waitFor(() => host.requests('client.state').length);
  await page.fill('#input', '  do it  ');
  await page.press('#input', 'Enter');
  await waitFor(() => host.requests('msg.send').length);
  assert.deepEqual(host.requests('msg.send')[0].body, { conv: 'm', text: 'do it' });
  await waitFor(async () => (await page.inputValue('#input')) === '');
  assert.equal(await toastText(page), 'Zelk will see this while it works');
  await page.fill('#input', 'keep me');
  await page.press('#input', 'Escape');
  assert.equal(host.requests('turn.interrupt').length, 0, 'Escape with text does not stop the turn');
  await context.close();
});

test('Mark done shows for idle working tasks only, not for agent tasks or the main chat', async () => {
  const recs = { m: main, t1: task('t1'), ag: task('ag', { agent: 'coder' }), d: task('d', { status: 'done' }) };
  const { page, host, context } = await openChat({
    ops: { 'conv.list': { conversations: Object.values(recs) }, 'conv.open': (b) => opened(recs[b.conv]), 'client.state': {}, 'conv.close': {}, 'task.setStatus': (b) => ({ conv: { ...recs[b.conv], status: 'done' } }) },
  });
  await waitFor(() => host.requests('client.state').length);
  await page.click('.finished-toggle');
  const cases = [['m', null], ['t1', 'Mark done'], ['ag', null], ['d', 'Reopen']];
  for (const [conv, want] of cases) {
    await page.evaluate((c) => document.querySelector(`[data-conv="${c}"]`).click(), conv);
    await waitFor(async () => (await page.evaluate(() => ZelkChat.S.current)) === conv);
    const shown = await page.isVisible('#task-action');
    assert.equal(shown ? await text(page, '#task-action') : null, want, conv);
  }
  await page.evaluate(() => document.querySelector('[data-conv="t1"]').click());
  await waitFor(async () => (await page.evaluate(() => ZelkChat.S.current)) === 't1');
  await page.click('#task-action');
  await waitFor(() => host.requests('task.setStatus').length);
  assert.deepEqual(host.requests('task.setStatus')[0].body, { conv: 't1', status: 'done' });
  await context.close();
});

test('approval cards: count heading, scopes, notes across re-renders, conflicts and resolution', async () => {
  const a1 = { approval: 'a1', title: 'Send the mail', risk: ['communication', 'odd'], alwaysLabel: 'Always for mail', autoMode: { label: 'email' } };
  const a2 = { approval: 'a2', title: 'Open site', domains: ['example.com'] };
  const q1 = { ask: 'k1', kind: 'question', question: 'Which one?', options: ['Red', 'Blue'] };
  let respond = () => ({});
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [{ ...main, status: 'waiting' }] },
      'conv.open': opened({ ...main, status: 'waiting' }, [], { approvals: [a1, a2], asks: [q1] }),
      'client.state': {}, 'approval.respond': (b) => respond(b), 'ask.respond': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.equal(await text(page, '.stack-head'), '3 things need you');
  assert.deepEqual(await page.locator('#stack .card').evaluateAll((cards) => cards.map((c) => c.dataset.approval || c.dataset.ask)), ['a1', 'a2', 'k1']);
  assert.match(await text(page, '[data-approval="a1"] .kicker'), /Sends a message[\s\S]*odd/);
  assert.equal(await page.locator('[data-approval="a2"] .btn.primary').innerText(), 'Allow these sites');

  const card = page.locator('[data-approval="a1"]');
  await card.locator('.note').fill('  shorter  ');
  await card.locator('select.scope').selectOption('auto');
  await page.evaluate(() => ZelkChat.renderStack());
  assert.equal(await page.locator('[data-approval="a1"] .note').inputValue(), '  shorter  ');
  respond = () => { throw new HostError('conflict', 'taken'); };
  await page.locator('[data-approval="a1"] .btn.primary').click();
  await waitFor(async () => (await toastText(page).catch(() => '')) === 'Already answered elsewhere');
  assert.deepEqual(host.requests('approval.respond')[0].body, { approval: 'a1', decision: 'approve', auto: true, note: 'shorter' });
  respond = () => ({});
  await page.locator('[data-approval="a1"] .btn:not(.primary)').click();
  await waitFor(() => host.requests('approval.respond').length === 2);
  assert.deepEqual(host.requests('approval.respond')[1].body, { approval: 'a1', decision: 'deny', note: 'shorter' });
  await page.locator('[data-ask="k1"] .option', { hasText: 'Blue' }).click();
  await waitFor(() => host.requests('ask.respond').length);
  assert.deepEqual(host.requests('ask.respond')[0].body, { ask: 'k1', answer: 'Blue' });

  await host.event('approval.resolved', { approval: 'a1', decision: 'deny' }, { conv: 'm', seq: 3 });
  await waitFor(async () => (await page.locator('[data-approval="a1"]').count()) === 0);
  assert.equal(await text(page, '.stack-head'), '2 things need you');
  await context.close();
});

test('hand-off cards send the code or mark the hand-off done', async () => {
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [main] },
      'conv.open': opened(main, [], { asks: [{ ask: 'h1', kind: 'handoff', code: true, question: 'Enter the code' }, { ask: 'h2', kind: 'handoff', question: 'Unlock the phone' }] }),
      'client.state': {}, 'ask.respond': {}, 'handoff.done': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.equal(await text(page, '[data-ask="h1"] .kicker'), 'Code needed');
  assert.equal(await page.getAttribute('[data-ask="h1"] input', 'autocomplete'), 'one-time-code');
  assert.equal(await text(page, '[data-ask="h2"] .kicker'), 'Your turn');
  assert.equal(await text(page, '[data-ask="h2"] .btn.primary'), 'Done');
  await page.fill('[data-ask="h1"] input', ' 123456 ');
  await page.press('[data-ask="h1"] input', 'Enter');
  await page.press('[data-ask="h2"] input', 'Enter');
  await waitFor(() => host.requests('handoff.done').length && host.requests('ask.respond').length);
  assert.deepEqual(host.requests('ask.respond')[0].body, { ask: 'h1', answer: '123456' });
  assert.deepEqual(host.requests('handoff.done')[0].body, { ask: 'h2' });
  await context.close();
});

test('a turn folds its work into a bubble and keeps the reply outside', async () => {
  const events = [
    { seq: 1, kind: 'msg.user', body: { text: 'go' } },
    { seq: 2, kind: 'turn.started', body: {} },
    { seq: 3, kind: 'tool.started', body: { call: 'c1', title: 'Open Maps' } },
    { seq: 4, kind: 'tool.finished', body: { call: 'c1', ok: true } },
    { seq: 5, kind: 'text.done', body: { text: 'Here is the route.' } },
    { seq: 6, kind: 'turn.finished', body: { stop: 'end_turn', ms: 65000 } },
  ];
  const { page, host, context } = await openChat({ ops: { 'conv.list': { conversations: [main] }, 'conv.open': opened(main, events), 'client.state': {} } });
  await waitFor(() => host.requests('client.state').length);
  assert.equal(await text(page, '.bubble-status'), 'Worked for 1m 5s · 1 step');
  assert.equal(await page.locator('.steps').count(), 0);
  await page.click('.bubble-head');
  assert.match(await text(page, '.steps'), /✓\s*Open Maps/);
  assert.match(await text(page, '.turn'), /Zelk[\s\S]*Here is the route\./);
  await context.close();
});

test('handed files that arrive with no conversation open join the first one opened after ready', async () => {
  let list = { conversations: [] };
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': () => list, 'client.state': {}, 'conv.create': { conv: task('n1') }, 'conv.open': opened(task('n1')),
      'file.upload.begin': { upload: 'u', received: 0 }, 'file.upload.chunk': (b) => ({ received: b.offset + Buffer.from(b.data, 'base64').length }), 'file.upload.finish': { file: { id: 'F1' } },
    },
    commands: {
      files_take: () => [{ path: '/tmp/a.txt', name: 'a.txt', size: 3 }],
      file_hash: () => 'a'.repeat(64),
      file_chunk: () => Buffer.from('abc').toString('base64'),
    },
  });
  await waitFor(() => host.requests('client.state').length);
  await fire(page, 'files-handed', null);
  await page.waitForTimeout(50);
  assert.equal(host.calls.filter((c) => c.command === 'files_take').length, 0);
  await page.click('#new-task');
  await waitFor(() => host.requests('file.upload.finish').length);
  assert.deepEqual(host.requests('file.upload.begin')[0].body, { conv: 'n1', name: 'a.txt', size: 3, sha256: 'a'.repeat(64), mime: 'text/plain' });
  await waitFor(async () => /3 B/.test(await text(page, '#tray')));
  await context.close();
});

test('a message waits for its uploads; a failed one stops the send', async () => {
  const chunk = deferred();
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [main] }, 'conv.open': opened(main), 'client.state': {}, 'msg.send': {},
      'file.upload.begin': { upload: 'u', received: 0 },
      'file.upload.chunk': () => chunk.promise,
      'file.upload.finish': { file: { id: 'F1' } },
    },
  });
  await waitFor(() => host.requests('client.state').length);
  await page.setInputFiles('#picker', [{ name: 'n.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }]);
  await waitFor(() => host.requests('file.upload.chunk').length);
  await page.fill('#input', 'with file');
  await page.click('#send');
  await page.waitForTimeout(50);
  assert.equal(host.requests('msg.send').length, 0);
  assert.equal(await text(page, '#send'), 'Sending…');
  chunk.resolve({ received: 5 });
  await waitFor(() => host.requests('msg.send').length);
  assert.deepEqual(host.requests('msg.send')[0].body, { conv: 'm', text: 'with file', attachments: [{ file: 'F1' }] });
  await waitFor(async () => (await page.locator('#tray .chip').count()) === 0);

  host.ops['file.upload.chunk'] = () => { throw new HostError('forbidden', 'No room'); };
  await page.setInputFiles('#picker', [{ name: 'm.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
  await waitFor(async () => /No room/.test(await text(page, '#tray')));
  await page.fill('#input', 'again');
  await page.click('#send');
  await waitFor(async () => (await toastText(page).catch(() => '')) === "Remove the files that didn't upload first");
  assert.equal(host.requests('msg.send').length, 1);
  await page.setInputFiles('#picker', [{ name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) }]);
  await waitFor(async () => (await toastText(page).catch(() => '')) === 'empty.txt is empty.');
  await context.close();
});

test('saving a file goes through the app in chunks and reveals it', async () => {
  const file = { id: 'F9', name: 'report.pdf', size: 6, mime: 'application/pdf', pages: 2 };
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [main] }, 'conv.open': opened(main, [{ seq: 1, kind: 'file.shared', body: { file, caption: 'The report' } }]), 'client.state': {},
      'file.read': (b) => (b.offset === 0 ? { data: 'YWJj', offset: 0, size: 6, eof: false } : { data: 'ZGU=', offset: 3, size: 6, eof: true }),
    },
    commands: { download_begin: () => 4, download_append: () => null, download_finish: () => '/home/u/Downloads/report.pdf', path_reveal: () => null },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.match(await text(page, '.file-item'), /The report[\s\S]*pdf[\s\S]*report\.pdf[\s\S]*6 B · 2 pages/);
  await page.click('.file-row button[title="Save to Downloads"]');
  await waitFor(async () => (await toastText(page).catch(() => '')) === 'Saved report.pdf to Downloads');
  assert.deepEqual(host.requests('file.read').map((f) => f.body.offset), [0, 3]);
  assert.deepEqual(host.calls.filter((c) => c.command.startsWith('download_') || c.command.startsWith('path_')).map((c) => [c.command, c.args]), [
    ['download_begin', { name: 'report.pdf', size: 6 }], ['download_append', { id: 4, data: 'YWJj' }], ['download_append', { id: 4, data: 'ZGU=' }],
    ['download_finish', { id: 4 }], ['path_reveal', { path: '/home/u/Downloads/report.pdf' }],
  ]);
  await context.close();
});

test('with the host down, connects are spaced 1, 2, 4, 8, 10 s; a dropped bridge retries after 600 ms', async () => {
  let up = false;
  const { page, host, context } = await openChat({
    ops: { 'conv.list': { conversations: [] }, 'client.state': {} },
    commands: { chat_connect: () => { if (!up) throw new Error("couldn't start /x/cv: No such file or directory (os error 2)"); return 50; } },
  }, { retryDelays: true });
  const connects = () => host.calls.filter((c) => c.command === 'chat_connect').length;
  const delays = () => page.evaluate(() => window.__retryDelays.slice());
  await waitFor(async () => (await delays()).length >= 7);
  assert.deepEqual((await delays()).slice(0, 7), [1000, 2000, 4000, 8000, 10000, 10000, 10000]);
  assert.match(await text(page, '#banner'), /couldn't start \/x\/cv: No such file or directory \(os error 2\)\. Trying again…/);
  up = true;
  await page.evaluate(() => window.__releaseRetries());
  await waitFor(() => connects() > 7 && host.calls.at(-1).command === 'chat_connect');
  await host.frame({ t: 'ready' }, 50);
  await waitFor(() => host.requests('client.state').length);
  const before = (await delays()).length;
  await host.frame({ t: 'closed', msg: 'bye' }, 50);
  await waitFor(async () => (await delays()).length > before);
  assert.match(await text(page, '#banner'), /Reconnecting to Zelk…/);
  assert.equal((await delays())[before], 600);
  await context.close();
});

test('the image cache shares concurrent loads, evicts the oldest past 16 MiB and keeps nothing that failed', async () => {
  const { page, host, context } = await openChat({ ops: { 'conv.list': { conversations: [] }, 'client.state': {} } });
  await waitFor(() => host.requests('client.state').length);
  const result = await page.evaluate(async () => {
    const calls = {};
    const url = (key, mib) => () => { calls[key] = (calls[key] || 0) + 1; return new Promise((r) => setTimeout(() => r('data:' + key + 'x'.repeat(mib * 1048576 - 6 - key.length)), 5)); };
    const [a1, a2] = await Promise.all([ZelkChat.image('a', url('a', 6)), ZelkChat.image('a', url('a', 6))]);
    await ZelkChat.image('b', url('b', 6));
    await ZelkChat.image('a', url('a', 6));            // a becomes the most recent
    await ZelkChat.image('c', url('c', 6));            // evicts b, the oldest
    await ZelkChat.image('a', url('a', 6));
    await ZelkChat.image('b', url('b', 6));
    const huge = await ZelkChat.image('h', url('h', 17));
    await ZelkChat.image('h', url('h', 17));
    const failed = await ZelkChat.image('f', () => { calls.f = (calls.f || 0) + 1; return Promise.reject(new Error('no')); });
    await ZelkChat.image('f', () => { calls.f++; return null; });
    return { same: a1 === a2 && a1.startsWith('data:a'), calls, huge: huge.length, failed };
  });
  assert.equal(result.same, true);
  assert.deepEqual(result.calls, { a: 1, b: 2, c: 1, h: 2, f: 2 });
  assert.equal(result.huge, 17 * 1048576 - 1);
  assert.equal(result.failed, null);
  await context.close();
});

test('an image thumbnail opens the viewer, which says when the original is gone and gives the focus back', async () => {
  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const file = { id: 'I1', name: 'shot.png', size: 70, mime: 'image/png', width: 560, height: 240, thumb: 'T1' };
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [main] }, 'conv.open': opened(main, [{ seq: 1, kind: 'file.shared', body: { file } }]), 'client.state': {},
      media: { url: png }, 'file.read': () => { throw new HostError('not_found', 'gone'); },
    },
  });
  await waitFor(() => host.requests('client.state').length);
  await waitFor(async () => (await page.locator('.thumb img').count()) === 1);
  assert.equal(await page.locator('.thumb').evaluate((b) => b.style.width), '282px');
  await page.click('.thumb');
  await waitFor(async () => (await text(page, '.viewer-status')) === 'The original is no longer on your Mac.');
  await page.click('.viewer >> text=Close');
  assert.equal(await page.locator('.viewer').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'thumb');
  await context.close();
});

test('the page reports its text with the appearance for the app log', async () => {
  const { page, host, context } = await openChat({ ops: { 'conv.list': { conversations: [main] }, 'conv.open': opened(main), 'client.state': {} }, globals: { __ZELK_APPEARANCE__: { theme: 'mono', mode: 'dark' } } });
  await waitFor(() => host.calls.some((c) => c.command === 'ui_report'), { timeout: 4000 });
  const report = host.calls.find((c) => c.command === 'ui_report').args;
  assert.equal(report.screen, 'chat');
  assert.match(report.text, /^\[theme=mono mode=dark\] [\s\S]*Zelk/);
  await context.close();
});

test('Load earlier asks before the first kept event and does not double events it already has', async () => {
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [main] }, 'client.state': {},
      'conv.open': { conv: main, history: { events: [{ seq: 10, kind: 'msg.user', body: { text: 'ten' } }], from: 9, more: true }, pending: {} },
      'conv.history': { events: [{ seq: 8, kind: 'msg.user', body: { text: 'eight' } }, { seq: 10, kind: 'msg.user', body: { text: 'ten' } }], more: false },
    },
  });
  await waitFor(() => host.requests('client.state').length);
  await page.click('text=Load earlier');
  await waitFor(async () => /eight/.test(await text(page, '#log')));
  assert.deepEqual(host.requests('conv.history')[0].body, { conv: 'm', before: 10, tail: 20 });
  assert.equal(((await text(page, '#log')).match(/ten/g) || []).length, 1);
  assert.equal(await page.locator('text=Load earlier').count(), 0);
  await context.close();
});

test('shortcut labels name the Ctrl key that their bindings take', async () => {
  const a1 = { approval: 'a1', title: 'Send the mail' };
  const { page, host, context } = await openChat({
    ops: {
      'conv.list': { conversations: [{ ...main, status: 'waiting' }] },
      'conv.open': (b) => opened(b.conv === 'm' ? { ...main, status: 'waiting' } : task(b.conv), [], b.conv === 'm' ? { approvals: [a1] } : {}),
      'conv.create': { conv: task('n1') },
      'client.state': {}, 'approval.respond': {},
    },
  });
  await waitFor(() => host.requests('client.state').length);
  assert.equal(await page.getAttribute('#new-task', 'title'), 'New task (Ctrl+N)');
  assert.equal(await page.getAttribute('[data-approval="a1"] .btn.primary', 'title'), 'Approve (Ctrl+Return)');
  await page.locator('[data-approval="a1"] .note').press('Control+Enter');
  await waitFor(() => host.requests('approval.respond').length);
  assert.deepEqual(host.requests('approval.respond')[0].body, { approval: 'a1', decision: 'approve' });
  await page.locator('#input').press('Control+n');
  await waitFor(() => host.requests('conv.create').length);
  await context.close();
});
