import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, plain } from './harness.mjs';

// A recording stand-in for the app's page API: commands answer through
// `answers`, and `emit` fires an event to the listeners.
function fakeApi(answers = {}) {
  const listeners = {};
  const calls = [];
  return {
    calls,
    emit(event, payload) { for (const h of listeners[event] || []) h({ event, payload }); },
    invoke(command, args) {
      calls.push({ command, args });
      const a = answers[command];
      return typeof a === 'function' ? a(args) : Promise.resolve(a === undefined ? null : a);
    },
    listen(event, handler) { (listeners[event] = listeners[event] || []).push(handler); return Promise.resolve(() => {}); },
  };
}

function bridgeWith(api) {
  return loadScripts(['zelk-bridge.js'], { __ZELK__: api }).ZelkBridge;
}

const tick = () => new Promise((r) => setImmediate(r));

test('frames of the new generation that arrive before chat_connect answers are delivered after it; older ones never', async () => {
  let answerConnect;
  const api = fakeApi({ chat_connect: () => new Promise((r) => { answerConnect = r; }) });
  const transport = bridgeWith(api).native({});
  const got = [];
  const connected = transport.connect((f) => got.push(f));
  await tick();
  api.emit('chat-frame', { gen: 3, frame: { t: 'ready', n: 1 } });
  api.emit('chat-frame', { gen: 2, frame: { t: 'closed', msg: 'old' } });
  api.emit('chat-frame', { gen: 4, frame: { n: 'too new' } });
  assert.deepEqual(got, []);
  answerConnect(3);
  assert.equal(await connected, 3);
  assert.deepEqual(got, [{ t: 'ready', n: 1 }]);
  api.emit('chat-frame', { gen: 3, frame: { n: 2 } });
  api.emit('chat-frame', { gen: 1, frame: { n: 'stale' } });
  assert.deepEqual(got, [{ t: 'ready', n: 1 }, { n: 2 }]);
  await transport.send({ id: 'q1' });
  assert.deepEqual(plain(api.calls.at(-1)), { command: 'chat_send', args: { gen: 3, frame: { id: 'q1' } } });
});

test('transport members call their commands; report, forget and abort swallow failures', async () => {
  const fail = () => Promise.reject('boom');
  const api = fakeApi({ ui_report: fail, file_forget: fail, download_abort: fail, file_hash: fail, appearance_set: (a) => Promise.resolve(a) });
  const shown = [];
  const t = bridgeWith(api).native({ onShown: (p) => shown.push(p) });
  await t.report('chat', 'x');
  await t.handed.forget('/a');
  await t.saver.abort(4);
  await assert.rejects(t.handed.hash('/a'), (e) => e.message === 'boom');
  assert.deepEqual(plain(await t.setAppearance({ mode: 'dark' })), { theme: null, mode: 'dark' });
  await t.handed.chunk('/a', 5, 10);
  await t.saver.append(2, 'QQ==');
  assert.deepEqual(plain(api.calls.slice(-2)), [
    { command: 'file_chunk', args: { path: '/a', offset: 5, length: 10 } },
    { command: 'download_append', args: { id: 2, data: 'QQ==' } },
  ]);
  api.emit('chat-shown', 'updates');
  api.emit('chat-shown', null);
  assert.deepEqual(shown, ['updates', null]);
});

test('without the page API there is no native transport', () => {
  const b = loadScripts(['zelk-bridge.js'], {}).ZelkBridge;
  assert.equal(b.native, null);
});

// A transport whose frames the test feeds in by hand.
function manualTransport({ sendFails } = {}) {
  const sent = [];
  let handler = null;
  return {
    sent,
    feed: (f) => handler(f),
    connect: (h) => { handler = h; return Promise.resolve(1); },
    send: (f) => { if (sendFails) return Promise.reject(new Error(sendFails)); sent.push(f); return Promise.resolve(); },
  };
}

test('requests are numbered per page load and answers are matched by id', async () => {
  const b = bridgeWith(fakeApi());
  const t = manualTransport();
  const c = b.client(t, {});
  await c.connect();
  const first = c.rpc('conv.list');
  const second = c.rpc('conv.open', { conv: 'c1' });
  await tick();
  assert.deepEqual(plain(t.sent), [{ id: 'q1', op: 'conv.list', body: {} }, { id: 'q2', op: 'conv.open', body: { conv: 'c1' } }]);
  t.feed({ t: 'res', id: 'q9', ok: true, body: 'nobody asked' });
  t.feed({ t: 'res', id: 'q2', ok: true, body: { two: 2 } });
  t.feed({ t: 'res', id: 'q1', ok: false, err: { code: 'not_found', msg: 'gone' } });
  assert.deepEqual(await second, { two: 2 });
  await assert.rejects(first, (e) => e.message === 'gone' && e.code === 'not_found');
});

test('a failed answer without err rejects with "request failed" and no code', async () => {
  const t = manualTransport();
  const c = bridgeWith(fakeApi()).client(t, {});
  await c.connect();
  const p = c.rpc('x');
  await tick();
  t.feed({ t: 'res', id: 'q1', ok: false });
  await assert.rejects(p, (e) => e.message === 'request failed' && e.code === undefined);
});

test('closed rejects every pending request with "not connected" before onClosed; ids go on after a reconnect', async () => {
  const t = manualTransport();
  const order = [];
  const c = bridgeWith(fakeApi()).client(t, { onClosed: (m) => order.push('closed:' + m) });
  await c.connect();
  const pending = [];
  for (let i = 0; i < 6; i++) pending.push(c.rpc('op' + i).catch((e) => { order.push(e.message); }));
  await tick();
  t.feed({ t: 'closed', msg: 'bye' });
  await Promise.all(pending);
  assert.equal(order[0], 'closed:bye');
  assert.equal(order.filter((m) => m === 'not connected').length, 6);
  await c.connect();
  c.rpc('again');
  await tick();
  assert.equal(t.sent.at(-1).id, 'q7');
});

test('events, ready and unknown frames reach the right handler', async () => {
  const t = manualTransport();
  const seen = [];
  const c = bridgeWith(fakeApi()).client(t, { onEvent: (f) => seen.push(['evt', f.kind]), onReady: (f) => seen.push(['ready', f.protocol]) });
  await c.connect();
  t.feed({ t: 'evt', kind: 'conv.updated', conv: 'c', seq: 1, body: {} });
  t.feed({ t: 'ready', protocol: 3 });
  t.feed({ t: 'mystery' });
  t.feed(null);
  assert.deepEqual(seen, [['evt', 'conv.updated'], ['ready', 3]]);
});

test('a failed send rejects with its text and forgets the request', async () => {
  const t = manualTransport({ sendFails: 'not connected' });
  const c = bridgeWith(fakeApi()).client(t, {});
  await c.connect();
  await assert.rejects(c.rpc('x'), (e) => e.message === 'not connected');
});

test('a failed connect reports its text through onClosed', async () => {
  const api = fakeApi({ chat_connect: () => Promise.reject("couldn't start /nope/cv: No such file or directory (os error 2)") });
  const b = bridgeWith(api);
  const closed = [];
  await b.client(b.native({}), { onClosed: (m) => closed.push(m) }).connect();
  assert.deepEqual(closed, ["couldn't start /nope/cv: No such file or directory (os error 2)"]);
});

test('unsupported recognises what a host lacks', () => {
  const b = bridgeWith(fakeApi());
  const err = (code, message) => Object.assign(new Error(message), { code });
  const cases = [
    [err('not_supported', 'x'), true],
    [err('unknown_op', 'x'), true],
    [err('bad_request', 'unknown op: x'), true],
    [err('bad_request', 'missing conv'), false],
    [err(undefined, 'unknown op'), false],
    [err('not_found', 'unknown op'), false],
    [null, false],
  ];
  for (const [e, want] of cases) assert.equal(b.unsupported(e), want, String(e && e.code) + ' ' + (e && e.message));
});

test('the development transport takes only a loopback relay address from the fragment', () => {
  const cases = [
    ['#bridge=http://127.0.0.1:8790', true],
    ['#x=1&bridge=http%3A%2F%2Flocalhost%3A9', true],
    ['#bridge=https://127.0.0.1:8790', false],
    ['#bridge=http://example.com:80', false],
    ['#bridge=http://127.0.0.1:8790/evil', false],
    ['#bridge=http://127.0.0.1', false],
    ['#bridge=http://127.0.0.1.example.com:80', false],
    ['', false],
  ];
  for (const [hash, ok] of cases) {
    const b = loadScripts(['zelk-bridge.js'], { location: { hash } }).ZelkBridge;
    assert.equal(b.http() !== null, ok, hash);
  }
  assert.equal(bridgeWith(fakeApi()).http, null, 'inside the app there is no development transport');
});
