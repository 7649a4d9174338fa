// The setup flow's pure helpers, without a document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import v8 from 'node:v8';
import vm from 'node:vm';
import * as Z from '../setup-flow.js';

// A full collection on demand, so that a heap figure counts only what is still held.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

function stateWith(events) {
  const S = Z.newState();
  for (const e of events) Z.applyEvent(S, e);
  return S;
}

test('esc turns the five markup characters into entities', () => {
  assert.equal(Z.esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(Z.esc(null), '');
  assert.equal(Z.esc(0), '0');
});

test('setup events update the step records', () => {
  const cases = [
    { name: 'setup.start names and orders steps once',
      events: [{ type: 'setup.start', mode: 'dry-run', steps: [{ id: 'a', title: 'A', kind: 'k' }, { id: 'b', title: 'B' }] }, { type: 'setup.start', mode: 'apply', steps: [{ id: 'a', title: 'A2' }] }],
      check: (S) => { assert.deepEqual(S.order, ['a', 'b']); assert.equal(S.mode, 'apply'); assert.equal(S.steps.a.title, 'A2'); } },
    { name: 'step.start clears the last attempt',
      events: [{ type: 'step.error', step: 'a', message: 'x' }, { type: 'step.would', step: 'a', actions: ['y'] }, { type: 'step.progress', step: 'a', pct: 4, message: 'm' }, { type: 'step.start', step: 'a' }],
      check: (S) => assert.deepEqual([S.steps.a.running, S.steps.a.error, S.steps.a.would, S.steps.a.pct, S.steps.a.message], [true, null, null, null, null]) },
    { name: 'step.check keeps the needs only while the status is needs-user',
      events: [{ type: 'step.needs-user', step: 'a', url: 'u' }, { type: 'step.check', step: 'a', status: 'needs-user', detail: 'd' }],
      check: (S) => { assert.equal(S.steps.a.needs.url, 'u'); assert.equal(S.steps.a.data, null); } },
    { name: 'step.check with another status drops the needs',
      events: [{ type: 'step.needs-user', step: 'a', url: 'u' }, { type: 'step.check', step: 'a', status: 'todo', data: { z: 1 } }],
      check: (S) => { assert.equal(S.steps.a.needs, null); assert.deepEqual(S.steps.a.data, { z: 1 }); } },
    { name: 'progress without pct goes to the log',
      events: [{ type: 'step.progress', step: 'a', message: 'one' }, { type: 'step.progress', step: 'a', pct: 10, message: 'two' }],
      check: (S) => { assert.deepEqual(S.steps.a.logs, ['one']); assert.equal(S.steps.a.pct, 10); } },
    { name: 'blocked keeps earlier data when none is given',
      events: [{ type: 'step.check', step: 'a', status: 'todo', data: { k: 1 } }, { type: 'step.start', step: 'a' }, { type: 'step.blocked', step: 'a', detail: 'no' }],
      check: (S) => assert.deepEqual([S.steps.a.status, S.steps.a.detail, S.steps.a.data, S.steps.a.running], ['blocked', 'no', { k: 1 }, false]) },
    { name: 'done clears the needs and the progress, and tells whether it was applied',
      events: [{ type: 'step.needs-user', step: 'a' }, { type: 'step.progress', step: 'a', pct: 3, message: 'm' }, { type: 'step.done', step: 'a', skipped: true }],
      check: (S) => assert.deepEqual([S.steps.a.status, S.steps.a.applied, S.steps.a.needs, S.steps.a.pct, S.steps.a.message], ['done', false, null, null, null]) },
    { name: 'setup.done merges the facts and stops every step',
      events: [{ type: 'setup.done', facts: { a: 1 } }, { type: 'step.start', step: 'x' }, { type: 'setup.done', facts: { publicUrl: 'https://m' } }],
      check: (S) => { assert.deepEqual({ ...S.facts }, { a: 1, publicUrl: 'https://m' }); assert.equal(S.steps.x.running, false); } },
    { name: 'events without a type or of an unknown type change nothing',
      events: [{ step: 'a', status: 'done' }, { type: 'step.nope', step: 'a' }, 'text', null, [1]],
      check: (S) => { assert.deepEqual({ ...S.steps }, {}); assert.deepEqual(S.order, []); } },
  ];
  for (const c of cases) {
    try { c.check(stateWith(c.events)); } catch (e) { e.message = `${c.name}: ${e.message}`; throw e; }
  }
});

test('a step keeps only its last 40 log lines', () => {
  const S = stateWith(Array.from({ length: 50 }, (_, i) => ({ type: 'step.log', step: 'a', line: `l${i}` })));
  assert.equal(S.steps.a.logs.length, 40);
  assert.equal(S.steps.a.logs[0], 'l10');
  assert.equal(S.steps.a.logs[39], 'l49');
});

test('a run keeps only its newest 40 events, in order', () => {
  const run = { events: [] };
  for (let i = 0; i < 5; i++) Z.keepEvent(run, { n: i });
  assert.deepEqual(run.events.map((e) => e.n), [0, 1, 2, 3, 4]);
  for (let i = 5; i < 1000; i++) Z.keepEvent(run, { n: i });
  assert.equal(Z.RUN_EVENTS_KEEP, 40);
  assert.deepEqual(run.events.map((e) => e.n), Array.from({ length: 40 }, (_, i) => 960 + i));
});

const planStart = (ids) => ({ type: 'setup.start', mode: 'apply', steps: ids.map((id) => ({ id, title: `Title of ${id}` })) });
const logTo = (id) => ({ type: 'step.log', step: id, line: 'x' });

test('step ids outside the plan keep only their newest records; the plan keeps all of its own, in order', () => {
  const plan = ['preflight', 'tailscale', 'avd'];
  const outside = Array.from({ length: Z.STEPS_KEEP + 50 }, (_, i) => `o${i}`);
  const S = stateWith([planStart(plan), ...outside.map(logTo)]);
  assert.deepEqual(S.order, plan);
  assert.deepEqual(plan.map((id) => S.steps[id].title), plan.map((id) => `Title of ${id}`));
  assert.deepEqual(Object.keys(S.steps).filter((id) => !plan.includes(id)), outside.slice(50), 'the oldest went first');
  // An event for a step whose record went makes it afresh and drops the oldest outside the plan.
  Z.applyEvent(S, { type: 'step.check', step: 'o0', status: 'done' });
  assert.equal(S.steps.o0.status, 'done');
  assert.equal(S.steps.o50, undefined);
  assert.deepEqual(S.order, plan);
  assert.equal(Object.keys(S.steps).length, plan.length + Z.STEPS_KEEP);
  // A step that a new plan leaves out becomes the newest outside it: it keeps its place in the
  // order until newer ones outside the plan push its record out.
  Z.applyEvent(S, planStart(['tailscale', 'avd', 'services']));
  assert.deepEqual(S.order, ['preflight', 'tailscale', 'avd', 'services']);
  assert.equal(Object.keys(S.steps).length, 3 + Z.STEPS_KEEP);
  for (let i = 0; i < Z.STEPS_KEEP; i++) Z.applyEvent(S, logTo(`new-${i}`));
  assert.deepEqual(S.order, ['tailscale', 'avd', 'services']);
  assert.equal(S.steps.preflight, undefined);
  // Named by a plan again, it comes back as a new record at the end of the order.
  Z.applyEvent(S, planStart(['tailscale', 'avd', 'services', 'preflight']));
  assert.deepEqual(S.order, ['tailscale', 'avd', 'services', 'preflight']);
  assert.equal(Object.keys(S.steps).length, 4 + Z.STEPS_KEEP);
  assert.equal(Z.derive(S).listed.length, 4);
});

// A plan runs as the setup tool runs it: each step running, then done, the last one failed. What
// the page derives at each turn is set beside what it derives for a plan of 17 steps, as real
// plans name, at the same point.
function runPlan(n, outsideEach = 0) {
  const ids = Array.from({ length: n }, (_, i) => `step-${i}`);
  const S = stateWith([planStart(ids)]);
  S.setup.started = true;
  const turns = [];
  let outside = 0;
  ids.forEach((id, i) => {
    Z.applyEvent(S, { type: 'step.start', step: id });
    Z.applyEvent(S, { type: 'step.progress', step: id, pct: 50, message: 'halfway' });
    for (let k = 0; k < outsideEach; k++) Z.applyEvent(S, logTo(`outside-${outside++}`));
    const x = Z.derive(S);
    turns.push({ current: x.current && x.current.id, expected: id, progress: x.progress, share: (i + 0.5) / n });
    Z.applyEvent(S, i === n - 1 ? { type: 'step.error', step: id, message: 'curl: (28) ETIMEDOUT' } : { type: 'step.done', step: id });
  });
  Z.applyEvent(S, { type: 'setup.done', facts: {} });
  S.setup.finished = true;
  return { S, ids, turns, end: Z.derive(S) };
}

test('a plan of any length shows each step as current in its turn, the failed one, and its progress', () => {
  const short = runPlan(17);
  for (const [n, outsideEach] of [[17, 0], [100, 0], [101, 0], [150, 0], [150, 3]]) {
    const name = `${n} steps, ${outsideEach} events outside the plan a step`;
    const { S, ids, turns, end } = runPlan(n, outsideEach);
    assert.deepEqual(turns.filter((t) => t.current !== t.expected), [], name);
    for (const t of turns) assert.ok(Math.abs(t.progress - t.share) < 1e-9, `${name}: ${JSON.stringify(t)}`);
    assert.deepEqual(S.order, ids, name);
    assert.deepEqual(end.failed.map((s) => [s.id, s.error]), [[`step-${n - 1}`, 'curl: (28) ETIMEDOUT']], name);
    assert.equal(end.current, null, name);
    assert.deepEqual([end.done, end.listed.length - end.done], [n - 1, 1], name);
    assert.equal(end.progress, short.end.progress, name);
    assert.deepEqual(Z.mood({ ...S, screen: 'setup' }), ['sad', false], name);
  }
});

// Step ids and facts are the setup tool's words: a name that is also one of the language's own
// gets a record like any other, and nothing reaches the objects every page script shares.
test('a step or fact named like a built-in property is a record of its own', () => {
  const lines = [
    '{"type":"setup.start","steps":[{"id":"__proto__","title":"P"},{"id":"constructor","title":"C"}]}',
    '{"type":"step.start","step":"__proto__"}',
    '{"type":"step.check","step":"toString","status":"done"}',
    '{"type":"setup.done","facts":{"__proto__":{"polluted":true},"hasOwnProperty":"x"}}',
  ];
  const S = stateWith(lines.map((l) => JSON.parse(l)));
  assert.deepEqual(S.order, ['__proto__', 'constructor']);
  assert.equal(S.steps.__proto__.title, 'P');
  assert.equal(S.steps.constructor.title, 'C');
  assert.equal(S.steps.toString.status, 'done');
  assert.equal(Z.isDone(S, 'toString'), true);
  assert.equal(Z.isDone(S, 'valueOf'), false);
  assert.deepEqual(S.facts.__proto__, { polluted: true });
  assert.equal({}.running, undefined);
  assert.equal({}.polluted, undefined);
  assert.equal(typeof {}.toString, 'function');
  assert.equal(Object.getPrototypeOf(S.facts), null);
});

// The heap once a run's events have been applied as the page applies them (each event parsed from
// its own line, kept in the run's record and applied to the steps), with the page's state held.
function heapWithEvents(count, stepId) {
  const pad = 'x'.repeat(1000);
  const S = Z.newState();
  const run = { events: [] };
  for (let i = 0; i < count; i++) {
    const ev = JSON.parse(`{"type":"step.log","step":"${stepId(i)}","line":"${pad}${i}"}`);
    Z.keepEvent(run, ev);
    Z.applyEvent(S, ev);
  }
  gc();
  const used = process.memoryUsage().heapUsed;
  assert.ok(S.order && run.events.length);  // both still held when measured
  return used;
}

test('events naming new step ids without end keep the heap near a run with one step id', () => {
  heapWithEvents(1000, (i) => `w${i}`);  // compiles what both runs use
  const oneStep = heapWithEvents(100000, () => 'step');
  const newSteps = heapWithEvents(100000, (i) => `step-${i}`);
  assert.ok(newSteps < 2 * oneStep, `${newSteps} bytes in use against ${oneStep}`);
});

// A plan keeps a record of every step it names, so the heap the timing runs in grows with the plan:
// one plan of 66,000 steps is set against ten of 6,600 applied to ten states kept alive, the same
// records made and held either way. Both are timed in turns, by the CPU time of this process, so
// that a busy machine's other work slows neither more than the other.
test('a setup.start naming many steps is applied in time linear in their number', () => {
  const cpuMs = () => {
    const used = process.cpuUsage();
    return (used.user + used.system) / 1000;
  };
  const plansOf = (plans, n) => Array.from({ length: plans }, (_, p) => ({ type: 'setup.start', mode: 'apply',
    steps: Array.from({ length: n }, (_, i) => ({ id: `step-${p * n + i}`, title: `Step ${i}`, kind: 'install' })) }));
  const timeOf = (events) => {
    gc();  // no earlier garbage collected within the timing
    const states = events.map(() => Z.newState());
    const t0 = cpuMs();
    events.forEach((ev, p) => Z.applyEvent(states[p], ev));
    const spent = cpuMs() - t0;
    const n = events[0].steps.length;
    for (const [p, S] of states.entries()) {
      assert.equal(S.order.length, n, 'a plan keeps every step it names');
      assert.equal(S.order[n - 1], `step-${p * n + n - 1}`);
    }
    return spent;
  };
  const tens = plansOf(10, 6600), one = plansOf(1, 66000);
  timeOf(tens);  // compiles what both use
  let pieces = Infinity, whole = Infinity;
  for (let round = 0; round < 5; round++) {
    pieces = Math.min(pieces, timeOf(tens));
    whole = Math.min(whole, timeOf(one));
  }
  // About twice the time (a larger table walks out of the caches); fifty times and more when each
  // step is looked for among all the ones before it.
  assert.ok(whole < 8 * pieces, `${whole.toFixed(1)} ms against ${pieces.toFixed(1)} ms`);
});

test('a done tailscale step ends the deferral', () => {
  const S = Z.newState();
  S.tsSkipped = true;
  Z.applyEvent(S, { type: 'step.done', step: 'tailscale' });
  assert.equal(S.tsSkipped, false);
});

test('failures are told in plain words', () => {
  const cases = [
    [{ id: 'avd', title: 'Phone', error: 'curl: (28) ETIMEDOUT' }, "Couldn't reach the internet.", 'Check your connection, then try again.'],
    [{ id: 'emulator', title: 'E', detail: 'write failed: No space left on device' }, 'This Mac ran out of disk space.', 'Free up space (System Settings → General → Storage, or empty the Trash), then try again.'],
    [{ id: 'avd', title: 'P', error: 'preflight: not enough disk space for the phone; 12 GB short' }, "This Mac doesn't have enough free space for the phone.", 'Not enough disk space for the phone; 12 GB short.'],
    [{ id: 'android-sdk', title: 'S', error: "sha256 of x doesn't match the pinned archive" }, 'The Android download was damaged.', 'Try again. Zelk downloads a fresh copy.'],
    [{ id: 'android-sdk', title: 'S', error: 'build differs from the known-good recipe' }, "This Android download isn't the version Zelk was tested with.", 'Update Zelk, then try again.'],
    [{ id: 'android-sdk', title: 'S', error: 'DOESN\'T MATCH THE PINNED ARCHIVE' }, "Couldn't download Android from Google.", 'Check your internet connection and try again. The download picks up where it stopped.'],
    [{ id: 'root', title: 'R', error: 'exit 3' }, "Couldn't finish preparing the phone.", 'Try again. If it fails again, restart your Mac and try again.'],
    [{ id: 'gadget', title: 'Gadget setup', error: 'exit 3' }, 'Couldn\'t finish "Gadget setup".', 'Try again. If it fails again, click Copy diagnostics and send them to us.'],
  ];
  for (const [step, says, next] of cases) assert.deepEqual(Z.human(step), [says, next], JSON.stringify(step));
});

test('diagnostics describe the step and hide e-mail addresses', () => {
  const S = stateWith([
    { type: 'setup.start', mode: 'apply', steps: [{ id: 'tailscale', title: 'Tailscale' }] },
    { type: 'step.check', step: 'preflight', status: 'done', detail: 'Apple M2; macOS 15' },
    ...Array.from({ length: 35 }, (_, i) => ({ type: 'step.log', step: 'tailscale', line: `line ${i}` })),
    { type: 'step.log', step: 'tailscale', line: 'logged in as jane.doe+zelk@mail.example.com' },
    { type: 'step.needs-user', step: 'tailscale', data: { diagnostics: 'owner: bob@ex.io' } },
    { type: 'step.error', step: 'tailscale', message: 'not connected' },
  ]);
  S.info = { version: '0.1.34', mode: 'apply', fake: true };
  const text = Z.diagnostics(S, 'tailscale');
  const lines = text.split('\n');
  assert.equal(lines[0], 'Zelk 0.1.34 · setup apply · fake stream');
  assert.equal(lines[1], 'Mac: Apple M2; macOS 15');
  assert.equal(lines[2], 'Step: tailscale (Tailscale) · error');
  assert.equal(lines[3], 'Error: not connected');
  assert.deepEqual(lines.slice(4, 6), ['', 'Recent output:']);
  assert.equal(lines[6], 'line 6');
  assert.equal(lines[35], 'logged in as <email>');
  assert.deepEqual(lines.slice(36), ['', 'owner: <email>']);
  assert.doesNotMatch(text, /@/);
});

test('the Mac description splits into a head and sentences', () => {
  assert.deepEqual(Z.macParts('Apple M1; macOS 14.5; 16 GB memory; rosetta missing'),
    { head: 'Apple M1', rest: ['macOS 14.5.', '16 GB memory.', 'Rosetta missing.'] });
  assert.deepEqual(Z.macParts('Apple M1'), { head: 'Apple M1', rest: [] });
});

test('the Tailscale state comes from the data, else the action, else the status', () => {
  const cases = [
    [{ status: 'needs-user', needs: { action: 'tailscale-login', data: { state: 'stopped' } } }, 'stopped'],
    [{ status: 'needs-user', needs: { action: 'tailscale-login', data: {} } }, 'needs-login'],
    [{ status: 'needs-user', needs: { action: 'install-tailscale' } }, 'not-installed'],
    [{ status: 'needs-user', needs: { action: 'enable-tailscale-https' } }, 'https-off'],
    [{ status: 'needs-user', needs: { action: 'start-tailscale' } }, 'not-running'],
    [{ status: 'todo', needs: null }, 'not-running'],
    [{ status: 'unknown', needs: null }, null],
    [undefined, null],
  ];
  for (const [step, want] of cases) assert.equal(Z.tsState(step), want, JSON.stringify(step));
});

test('Twilio credentials are checked by their shape', () => {
  const hex32 = '0123456789ABCDEF0123456789abcdef';
  const cases = [
    ['tw-sid', `AC${hex32}`, true], ['tw-sid', ` AC${hex32.toUpperCase()} `, true], ['tw-sid', `AC${hex32.slice(1)}`, false],
    ['tw-sid', `SK${hex32}`, false], ['tw-sid', `AC${hex32.slice(1)}g`, false],
    ['tw-key', `SK${hex32}`, true], ['tw-key', `sk${hex32}`, false],
    ['tw-secret', 'a'.repeat(16), true], ['tw-secret', 'a'.repeat(15), false], ['tw-secret', 'abcdefgh ijklmnop', false],
  ];
  for (const [id, v, ok] of cases) assert.equal(Z.credValid(id, v), ok, `${id} ${v}`);
});

test('model context and price read as the user expects', () => {
  assert.equal(Z.contextText(1048576), '1M context');
  assert.equal(Z.contextText(1500000), '1.5M context');
  assert.equal(Z.contextText(200000), '200k context');
  assert.equal(Z.contextText(131072), '131k context');
  assert.equal(Z.contextText(undefined), '');
  assert.equal(Z.priceText({ input: 0, output: 0 }), 'free');
  assert.equal(Z.priceText({ input: 3, output: 15 }), '$3 / $15 per M');
  assert.equal(Z.priceText(null), 'price unknown');
});

test('the AI counts as ready as the host describes it', () => {
  const mk = (brain, providers, extra = {}) => {
    const S = Z.newState();
    S.ai.loaded = true;
    S.ai.st = { brain, providers, ...extra };
    return S;
  };
  const cases = [
    ['claude with a saved key status', (() => { const S = mk({ provider: 'anthropic' }, [{ id: 'anthropic', needsKey: true }]); S.keys.status = { anthropic: { saved: true } }; return S; })(), true],
    ['claude without a key', mk({ provider: 'anthropic' }, [{ id: 'anthropic', needsKey: true }]), false],
    ['openai on the ChatGPT plan', mk({ provider: 'openai' }, [{ id: 'openai', needsKey: true }], { chatgpt: { inUse: true } }), true],
    ['a local server needs no key', mk({ provider: 'ollama' }, [{ id: 'ollama', needsKey: false }]), true],
    ['gemini with a key', mk({ provider: 'gemini' }, [{ id: 'gemini', needsKey: true, keySet: true }]), true],
    ['a brain without a provider entry', mk({ provider: 'gone' }, []), false],
    ['not loaded', (() => { const S = mk({ provider: 'ollama' }, [{ id: 'ollama' }]); S.ai.loaded = false; return S; })(), false],
  ];
  for (const [name, S, want] of cases) assert.equal(Z.aiReady(S), want, name);
  assert.equal(Z.verdictLine({ provider: 'anthropic' }), "Zelk's default");
  assert.equal(Z.verdictLine({ provider: 'gemini' }), 'Not tested yet');
  assert.equal(Z.verdictLine({ provider: 'gemini', test: { verdict: 'fails' } }), "⚠ couldn't use Zelk's tools");
});

test('progress counts settled steps and the running step\'s share', () => {
  const S = stateWith([
    { type: 'setup.start', steps: ['a', 'b', 'c', 'd', 'pair'].map((id) => ({ id })) },
    { type: 'step.done', step: 'a' }, { type: 'step.error', step: 'b', message: 'x' },
    { type: 'step.start', step: 'c' }, { type: 'step.progress', step: 'c', pct: 50, message: 'm' },
    { type: 'step.would', step: 'd', actions: [] },
  ]);
  let x = Z.derive(S);
  assert.equal(x.listed.length, 4);
  assert.equal(x.current.id, 'c');
  assert.equal(x.progress, 2.5 / 4);
  S.setup.finished = true;
  x = Z.derive(S);
  assert.equal(x.progress, 3.5 / 4, 'a would-run step counts once the run finished');
  assert.equal(Z.derive(Z.newState()).progress, 0);
});

test('moods follow the screen and its state', () => {
  const S = Z.newState();
  const cases = [
    [() => { S.screen = 'welcome'; }, ['curious', false]],
    [() => { S.checked = true; }, ['neutral', false]],
    [() => { Z.applyEvent(S, { type: 'step.blocked', step: 'preflight' }); }, ['sad', false]],
    [() => { S.screen = 'licenses'; }, ['needsYou', true]],
    [() => { S.licensesAccepted = true; }, ['happy', false]],
    [() => { S.screen = 'setup'; S.setup.started = true; }, ['loading', false]],
    [() => { Z.applyEvent(S, { type: 'setup.start', steps: [{ id: 'preflight' }] }); }, ['sad', false]],
    [() => { S.screen = 'status'; S.daemon = { running: false }; }, ['offline', false]],
    [() => { S.screen = 'pair'; }, ['waitingOnYou', true]],
  ];
  for (const [change, want] of cases) { change(); assert.deepEqual(Z.mood(S), want, S.screen); }
});

test('the start screen comes from the start value, else the fragment, else welcome', () => {
  assert.equal(Z.startScreen('pair', '#screen=status'), 'pair');
  assert.equal(Z.startScreen(undefined, '#screen=status'), 'status');
  assert.equal(Z.startScreen({}, '#a=1&screen=tailscale'), 'tailscale');
  assert.equal(Z.startScreen(undefined, ''), 'welcome');
});
