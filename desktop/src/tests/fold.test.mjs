import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, plain } from './harness.mjs';

const w = loadScripts(['fold.js', 'chat.js']);
const { ZelkFold: F, ZelkChat: C } = w;

const text = (t, extra = {}) => ({ k: 'text', id: 'tx' + t.length, text: t, done: true, phase: null, ...extra });
const tool = (id, extra = {}) => ({ k: 'tool', id, call: id, title: 'Tap', running: false, ok: true, summary: null, ms: 5, ...extra });
const thinking = { k: 'thinking', id: 'th1', summaries: ['hmm'] };
const ids = (parts) => parts.map((p) => p.id);
const split = (parts, finished = false, stop = null) => { const r = plain(F.layout(parts, finished, stop)); return { steps: ids(r.steps), outside: ids(r.outside) }; };

test('longform starts at 200 characters or a line break', () => {
  const cases = [['x'.repeat(199), false], ['x'.repeat(200), true], ['a\nb', true], ['  ' + 'x'.repeat(199) + '  ', false], ['', false]];
  for (const [t, want] of cases) assert.equal(F.isLongform(t), want, JSON.stringify(t.slice(0, 8)) + t.length);
  assert.equal(F.LONGFORM_CHARS, 200);
});

test('fold rule for texts', () => {
  assert.equal(F.folds(text('a', { done: false, phase: 'progress' }), 0, 5), false);
  assert.equal(F.folds(text('a', { phase: 'progress' }), 3, 0), true);
  assert.equal(F.folds(text('a', { phase: 'final' }), 0, 5), false);
  assert.equal(F.folds(text('a'), 0, 1), true);
  assert.equal(F.folds(text('a'), 2, 1), false);
});

test('a short text before a tool folds; after the last tool it stays outside', () => {
  assert.deepEqual(split([thinking, text('short'), tool('c1')]), { steps: ['th1', 'tx5', 'c1'], outside: [] });
  assert.deepEqual(split([tool('c1'), text('reply')]), { steps: ['c1'], outside: ['tx5'] });
});

test('a finished turn with only a progress text moves it out as the reply, unless interrupted', () => {
  const parts = [tool('c1'), text('all set', { phase: 'progress' })];
  assert.deepEqual(split(parts, true, 'end_turn'), { steps: ['c1'], outside: ['tx7'] });
  assert.deepEqual(split(parts, true, null), { steps: ['c1'], outside: ['tx7'] });
  assert.deepEqual(split(parts, true, 'interrupted'), { steps: ['c1', 'tx7'], outside: [] });
  assert.deepEqual(split(parts, false, null), { steps: ['c1', 'tx7'], outside: [] });
});

test('the answer rescue keeps a long text outside unless a comparable long reply follows', () => {
  const long = text('L'.repeat(400), { id: 'long' });
  assert.deepEqual(split([long, tool('c1'), text('ok', { id: 'short', phase: 'final' })]), { steps: ['c1'], outside: ['long', 'short'] });
  const half = text('H'.repeat(200), { id: 'half', phase: 'final' });
  assert.deepEqual(split([long, tool('c1'), half]), { steps: ['long', 'c1'], outside: ['half'] });
  const tooShort = text('H'.repeat(199) + '\n', { id: 'under', phase: 'final' });
  assert.deepEqual(split([long, tool('c1'), tooShort]), { steps: ['c1'], outside: ['long', 'under'] });
});

test('pending prompts are in neither list; answered approvals are steps and answered asks outside', () => {
  const pending = { k: 'approval', id: 'a1', decision: null };
  const asked = { k: 'ask', id: 'k1', answer: null };
  assert.deepEqual(split([pending, asked]), { steps: [], outside: [] });
  assert.deepEqual(split([{ ...pending, decision: 'approve' }, { ...asked, answer: 'yes' }, { k: 'notice', id: 'n1' }]), { steps: ['a1'], outside: ['k1', 'n1'] });
});

const ev = (seq, kind, body = {}) => ({ seq, kind, body });

test('build makes turns, items and parts from the event log', () => {
  const items = plain(C.build([
    ev(1, 'msg.user', { text: 'hi', files: [{ id: 'f' }] }),
    ev(2, 'turn.started', { at: '2026-01-01T00:00:00Z', wake: 'user' }),
    ev(3, 'thinking.summary', { summary: 'a' }),
    ev(4, 'thinking.summary', { summary: 'b' }),
    ev(5, 'text.delta', { delta: 'Hel' }),
    ev(6, 'text.delta', { delta: 'lo' }),
    ev(7, 'tool.started', { call: 'c1', title: 'Open app' }),
    ev(8, 'tool.finished', { call: 'c1', ok: true, summary: 'opened', ms: 30 }),
    ev(9, 'tool.finished', { call: 'nobody', ok: false }),
    ev(10, 'text.done', { text: 'Hello there', phase: 'final' }),
    ev(11, 'approval.requested', { approval: 'a1', title: 'Pay' }),
    ev(12, 'approval.resolved', { approval: 'a1', decision: 'deny' }),
    ev(13, 'connector.signin', { name: 'Mail' }),
    ev(14, 'turn.finished', { stop: 'end_turn', ms: 4000 }),
    ev(15, 'takeover.summary', { steps: [1] }),
    ev(16, 'bogus', {}),
  ]));
  assert.equal(items.length, 3);
  assert.deepEqual(items[0], { type: 'user', seq: 1, text: 'hi', via: null, client: null, files: [{ id: 'f' }] });
  const turn = items[1];
  assert.equal(turn.at, Date.parse('2026-01-01T00:00:00Z'));
  assert.equal(turn.wake, 'user');
  assert.deepEqual([turn.finished, turn.stop, turn.ms], [true, 'end_turn', 4000]);
  assert.deepEqual(turn.parts.map((p) => p.k), ['thinking', 'text', 'tool', 'text', 'approval', 'notice']);
  assert.deepEqual(turn.parts[0].summaries, ['a', 'b']);
  assert.deepEqual(turn.parts[1], { k: 'text', id: 'tx5', text: 'Hello', done: false, phase: null });
  assert.deepEqual(turn.parts[2], { k: 'tool', id: 'c1', call: 'c1', title: 'Open app', running: false, ok: true, summary: 'opened', ms: 30 });
  assert.deepEqual(turn.parts[3], { k: 'text', id: 'tx10', text: 'Hello there', done: true, phase: 'final' });
  assert.deepEqual([turn.parts[4].decision, turn.parts[4].note], ['deny', null]);
  assert.deepEqual(turn.parts[5], { k: 'notice', id: 'si13', level: 'warn', text: 'Sign in to Mail: open the sign-in on your phone.' });
  assert.deepEqual(items[2], { type: 'notice', id: 'n15', level: 'info', text: 'You drove the phone (1 step).' });
});

test('a proactive text is an update item even inside a running turn, which stays open', () => {
  const items = plain(C.build([ev(1, 'turn.started'), ev(2, 'text.delta', { delta: 'x' }), ev(3, 'text.done', { proactive: true, text: 'News' }), ev(4, 'text.done', { text: 'xy' })]));
  assert.deepEqual(items.map((i) => i.type), ['turn', 'update']);
  assert.deepEqual(items[0].parts, [{ k: 'text', id: 'tx2', text: 'xy', done: true, phase: null }]);
});

test('task cards replace the same task only in a trailing run and split a running turn', () => {
  const repeated = plain(C.build([ev(1, 'task.updated', { task: 't', status: 'working' }), ev(2, 'task.updated', { task: 't', status: 'waiting' })]));
  assert.deepEqual(repeated.map((i) => [i.type, i.seq, i.status]), [['task', 2, 'waiting']]);
  const apart = plain(C.build([ev(1, 'task.updated', { task: 't' }), ev(2, 'msg.user', { text: 'x' }), ev(3, 'task.updated', { task: 't' })]));
  assert.deepEqual(apart.map((i) => i.type), ['task', 'user', 'task']);
  const split = plain(C.build([ev(1, 'turn.started'), ev(2, 'tool.started', { call: 'c' }), ev(3, 'task.updated', { task: 't' }), ev(4, 'text.done', { text: 'after' }), ev(5, 'turn.finished', { stop: 'end_turn' })]));
  assert.deepEqual(split.map((i) => [i.type, i.finished]), [['turn', true], ['task', undefined], ['turn', true]]);
  assert.equal(split[2].parts[0].text, 'after');
});

test('voice transcripts count only when final', () => {
  const items = plain(C.build([ev(1, 'voice.transcript', { role: 'user', text: 'partial' }), ev(2, 'voice.transcript', { role: 'user', text: 'hey', final: true }), ev(3, 'voice.transcript', { role: 'assistant', text: 'yo', final: true })]));
  assert.deepEqual(items.map((i) => i.type), ['user', 'turn']);
  assert.equal(items[0].via, 'voice');
  assert.equal(items[1].parts[0].id, 'vx3');
});

test('elapsed, summary and status texts', () => {
  const cases = [[59.9, '59s'], [0, '0s'], [-4, '0s'], [187, '3m 7s'], [3600, '1h 0m'], [8100, '2h 15m']];
  for (const [s, want] of cases) assert.equal(C.elapsed(s), want);
  assert.equal(C.summary(0, 5000, 'interrupted'), 'Stopped after 5s');
  assert.equal(C.summary(1, null, null), '1 step');
  assert.equal(C.summary(3, 65000, 'end_turn'), 'Worked for 1m 5s · 3 steps');
  assert.equal(C.summary(2, null, 'error'), 'Cut short · 2 steps');
  assert.equal(C.summary(2, 1000, 'host_restart'), 'Cut short after 1s · 2 steps');
  assert.equal(C.status([], true), 'Waiting for you');
  assert.equal(C.status([], false), 'Working');
  assert.equal(C.status([{ k: 'tool', title: 'Open **Maps**\nmore', running: true }]), 'Open Maps…');
  assert.equal(C.status([{ k: 'thinking', summaries: ['a', '\n  [Plan](https://x) it'] }]), 'Plan it');
  assert.equal(C.status([{ k: 'thinking', summaries: [''] }]), 'Thinking');
  assert.equal(C.status([{ k: 'approval', decision: 'always', req: { title: 'Send mail' } }]), 'Always allowed: Send mail');
});

test('approvals summary', () => {
  const a = (decision) => ({ decision });
  assert.equal(C.approvalsSummary([a('approve')]), 'Approved 1 request');
  assert.equal(C.approvalsSummary([a('approve'), a('always')]), 'Approved 2 requests');
  assert.equal(C.approvalsSummary([a('approve'), a('deny'), a('deny')]), 'Approved 1 · Denied 2');
  assert.equal(C.approvalsSummary([a('expired')]), 'Expired 1');
});

test('markdown renders the subset and escapes everything else', () => {
  const cases = [
    ['<b>x</b> & "q" \'s', '<p>&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot; &#39;s</p>'],
    ['**bold** and `a<b`', '<p><strong>bold</strong> and <code>a&lt;b</code></p>'],
    ['see http://example.com and [x](http://e.com)', '<p>see http://example.com and [x](http://e.com)</p>'],
    ['go https://e.com/a?b=1&c=2.', '<p>go <a href="https://e.com/a?b=1&amp;c=2" rel="noopener noreferrer">https://e.com/a?b=1&amp;c=2</a>.</p>'],
    ['[site](https://e.com/x)', '<p><a href="https://e.com/x" rel="noopener noreferrer">site</a></p>'],
    ['x"https://e.com', '<p>x&quot;https://e.com</p>'],
    ['[a](javascript:alert(1))', '<p>[a](javascript:alert(1))</p>'],
    ['one\ntwo\n\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['- a\n* b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['1. a\n2. b', '<ol><li>a</li><li>b</li></ol>'],
    ['- a\nplain', '<p>- a<br>plain</p>'],
    ['```js\nif (a < b) {}\n```\nafter', '<pre><code>if (a &lt; b) {}</code></pre><p>after</p>'],
    ['```\n**no bold**\n```', '<pre><code>**no bold**</code></pre>'],
    ['[`run`](https://e.com)', '<p><a href="https://e.com" rel="noopener noreferrer"><code>run</code></a></p>'],
    ['https://e.com`x`', '<p><a href="https://e.com" rel="noopener noreferrer">https://e.com</a><code>x</code></p>'],
  ];
  for (const [src, want] of cases) assert.equal(C.md(src), want, src);
});
