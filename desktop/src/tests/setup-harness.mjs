// Fixture of the setup page tests: the page opened with harness.mjs's recording fake of the native
// page API, answering as the test says and playing the setup tool's runs.
import { fakeNative, fire, waitFor } from './harness.mjs';

const DEFAULTS = {
  app_info: { mode: 'apply', fake: false, version: '0.1.34', bundled: true, previewReason: null },
};

const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

// Opens the setup page of the server at `base`. cfg:
//   answers: "command" or "command:op" -> {value} (resolve), {error} (reject with the text),
//     {hold: true} (pending until h.settle) or {seq: [...]} (one answer per call, the last repeating);
//     commands not listed answer null (app_info a live copy's values);
//   runs: the JSON of a setup_run's args -> the events the run emits before its exit (code 0), or
//     "hold" (the test feeds the run's events and exit itself); a run not listed exits at once;
//   start: window.__ZELK_START__; hash: the URL fragment; clock: install a fake clock first.
export async function openSetup(browser, base, cfg = {}) {
  const context = await browser.newContext({ viewport: { width: 980, height: 760 } });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (cfg.clock) await page.clock.install();

  const answers = { ...(cfg.answers || {}) };
  const runs = cfg.runs || {};
  const pending = {};
  const reports = [];
  let runCount = 0;
  let closed = false;

  const feed = (run, events, code) => (closed ? Promise.resolve() : page.evaluate(([r, evs, c]) => {
    for (const e of evs) window.__fire('setup-event', { run: r, event: e });
    if (c !== null) window.__fire('setup-exit', { run: r, code: c });
  }, [run, events, code === undefined ? null : code]));

  const answer = (cmd, args) => {
    if (cmd === 'ui_report') { reports.push(copy(args)); return null; }
    if (cmd === 'setup_run') {
      const n = ++runCount;
      const a = answers.setup_run;
      if (a && 'error' in a) throw new Error(a.error);
      const script = runs[JSON.stringify(args.args)];
      if (script !== 'hold') setTimeout(() => feed(n, script || [], 0).catch(() => {}), 0);
      return n;
    }
    const key = args && typeof args.op === 'string' ? `${cmd}:${args.op}` : cmd;
    let a = Object.prototype.hasOwnProperty.call(answers, key) ? answers[key] : answers[cmd];
    if (a && Array.isArray(a.seq)) a = a.seq.length > 1 ? a.seq.shift() : a.seq[0];
    if (a === undefined) return copy(DEFAULTS[cmd]);
    if (a.hold) return new Promise((res, rej) => { (pending[key] = pending[key] || []).push({ res, rej }); });
    if ('error' in a) throw new Error(a.error);
    return copy(a.value);
  };

  const globals = cfg.start !== undefined ? { __ZELK_START__: cfg.start } : {};
  const calls = await fakeNative(page, answer, { globals });
  await page.goto(new URL(`index.html${cfg.hash || ''}`, base).href);

  const of = (cmd, op) => calls.filter((c) => c.command === cmd && (op === undefined || (c.args && c.args.op === op)));
  const h = {
    page, context, errors, reports,
    close: () => { closed = true; return context.close(); },
    // The arguments of every call of a command (and operation) so far.
    calls: (cmd, op) => of(cmd, op).map((c) => copy(c.args)),
    fire: (event, payload) => fire(page, event, payload),
    // Events of a run: each as setup-event, then optionally its exit.
    feed,
    answer: (key, a) => { answers[key] = a; },
    // Settles the held call `index` (0 = the oldest still pending) of that key with {value} or {error}.
    settle: (key, how, index = 0) => {
      const p = (pending[key] || []).splice(index, 1)[0];
      if (!p) throw new Error(`nothing pending for ${key}`);
      if ('error' in how) p.rej(new Error(how.error)); else p.res(copy(how.value));
    },
    runCount: () => runCount,
    screenText: () => page.locator('#screen').innerText(),
    state: () => page.evaluate(() => JSON.parse(JSON.stringify(window.ZelkSetup.state))),
    ready: () => page.waitForFunction(() => window.ZelkSetup && window.ZelkSetup.state && window.ZelkSetup.state.checked),
    waitScreen: (id) => page.waitForFunction((s) => window.ZelkSetup && window.ZelkSetup.state && window.ZelkSetup.state.screen === s, id),
    waitCalls: (cmd, op, n = 1) => waitFor(() => of(cmd, op === null ? undefined : op).length >= n, { timeout: 15000 }),
    waitFor: (predicate) => waitFor(predicate, { timeout: 15000 }),
    waitText: (text) => page.waitForFunction((t) => document.getElementById('screen').innerText.includes(t), text),
    click: (selector) => page.locator(selector).first().click(),
    next: () => page.locator('#next').click(),
    nextState: () => page.evaluate(() => { const n = document.getElementById('next'); return { hidden: n.hidden, disabled: n.disabled, label: n.textContent }; }),
    go: async (id) => { await fire(page, 'navigate', id); await h.waitScreen(id); },
  };
  return h;
}

// A run's setup.start event for the given step ids.
export function startEvent(ids, mode = 'apply') {
  return { type: 'setup.start', mode, steps: ids.map((id) => ({ id, title: `Title of ${id}`, kind: 'core' })) };
}
