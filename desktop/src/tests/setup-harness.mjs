// Fixture of the setup page tests: a recording fake of the native page API that also plays the
// setup tool's runs, and the page opened with it. The server and the browser come from harness.mjs.

// The fake, installed before the page's scripts. cfg.answers maps "command" or "command:op" to
//   {value} (resolve), {error} (reject), {hold: true} (stay pending until settle()) or {seq: [...]}
//   (one answer per call, the last one repeating).
// cfg.runs maps the JSON of a setup_run's args to the events the run emits before its exit, or to
//   "hold" (the test fires the run's events and exit itself). A run not listed exits at once, code 0.
function installFake(cfg) {
  const T = {
    calls: [], handlers: {}, answers: cfg.answers || {}, runs: cfg.runs || {}, runCount: 0, pending: {},
    reports: [],
  };
  window.__T = T;
  if (cfg.start !== undefined) window.__ZELK_START__ = cfg.start;
  const defaults = {
    app_info: { mode: 'apply', fake: false, version: '0.1.34', bundled: true, previewReason: null },
  };
  T.fire = (event, payload) => { for (const h of T.handlers[event] || []) h({ event, payload }); };
  // Settles the held call `index` (0 = the oldest still pending) of that key.
  T.settle = (key, how, index = 0) => {
    const p = (T.pending[key] || []).splice(index, 1)[0];
    if (!p) throw new Error(`nothing pending for ${key}`);
    if ('error' in how) p.rej(how.error); else p.res(how.value);
  };
  T.of = (cmd, op) => T.calls.filter((c) => c.cmd === cmd && (op === undefined || (c.args && c.args.op === op)));
  window.__ZELK__ = {
    invoke(cmd, args) {
      const copy = args === undefined ? null : JSON.parse(JSON.stringify(args));
      T.calls.push({ cmd, args: copy });
      if (cmd === 'ui_report') { T.reports.push(copy); return Promise.resolve(null); }
      const key = copy && typeof copy.op === 'string' ? `${cmd}:${copy.op}` : cmd;
      if (cmd === 'setup_run') {
        const n = ++T.runCount;
        const script = T.runs[JSON.stringify(copy.args)];
        const a = T.answers.setup_run;
        if (a && 'error' in a) return Promise.reject(a.error);
        if (script !== 'hold') {
          setTimeout(() => {
            for (const e of script || []) T.fire('setup-event', { run: n, event: e });
            T.fire('setup-exit', { run: n, code: 0 });
          }, 0);
        }
        return Promise.resolve(n);
      }
      let a = Object.prototype.hasOwnProperty.call(T.answers, key) ? T.answers[key] : T.answers[cmd];
      if (a && Array.isArray(a.seq)) a = a.seq.length > 1 ? a.seq.shift() : a.seq[0];
      if (a === undefined) return Promise.resolve(Object.prototype.hasOwnProperty.call(defaults, cmd) ? defaults[cmd] : null);
      if (a.hold) return new Promise((res, rej) => { (T.pending[key] = T.pending[key] || []).push({ res, rej }); });
      if ('error' in a) return Promise.reject(a.error);
      return Promise.resolve(JSON.parse(JSON.stringify(a.value === undefined ? null : a.value)));
    },
    listen(event, handler) {
      (T.handlers[event] = T.handlers[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the setup page of the server at `base` with the fake; cfg.clock installs a fake clock first. Returns the page and small helpers bound to it.
export async function openSetup(browser, base, cfg = {}) {
  const context = await browser.newContext({ viewport: { width: 980, height: 760 } });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (cfg.clock) await page.clock.install();
  await page.addInitScript(installFake, cfg);
  await page.goto(new URL(`index.html${cfg.hash || ''}`, base).href);
  const h = {
    page, context, errors,
    close: () => context.close(),
    calls: (cmd, op) => page.evaluate(([c, o]) => window.__T.of(c, o === null ? undefined : o).map((x) => x.args), [cmd, op === undefined ? null : op]),
    fire: (event, payload) => page.evaluate(([e, p]) => window.__T.fire(e, p), [event, payload]),
    // Events of a run: each as setup-event, then optionally its exit.
    feed: (run, events, code) => page.evaluate(([r, evs, c]) => {
      for (const e of evs) window.__T.fire('setup-event', { run: r, event: e });
      if (c !== null) window.__T.fire('setup-exit', { run: r, code: c });
    }, [run, events, code === undefined ? null : code]),
    answer: (key, a) => page.evaluate(([k, v]) => { window.__T.answers[k] = v; }, [key, a]),
    settle: (key, how, index = 0) => page.evaluate(([k, v, i]) => window.__T.settle(k, v, i), [key, how, index]),
    runCount: () => page.evaluate(() => window.__T.runCount),
    screenText: () => page.locator('#screen').innerText(),
    state: () => page.evaluate(() => JSON.parse(JSON.stringify(window.ZelkSetup.state))),
    ready: () => page.waitForFunction(() => window.ZelkSetup && window.ZelkSetup.state && window.ZelkSetup.state.checked),
    waitScreen: (id) => page.waitForFunction((s) => window.ZelkSetup && window.ZelkSetup.state && window.ZelkSetup.state.screen === s, id),
    waitCalls: (cmd, op, n = 1) => page.waitForFunction(([c, o, k]) => window.__T.of(c, o === null ? undefined : o).length >= k, [cmd, op === undefined ? null : op, n]),
    waitText: (text) => page.waitForFunction((t) => document.getElementById('screen').innerText.includes(t), text),
    click: (selector) => page.locator(selector).first().click(),
    next: () => page.locator('#next').click(),
    nextState: () => page.evaluate(() => { const n = document.getElementById('next'); return { hidden: n.hidden, disabled: n.disabled, label: n.textContent }; }),
    go: async (id) => { await page.evaluate((s) => window.__T.fire('navigate', s), id); await h.waitScreen(id); },
  };
  return h;
}

// A run's setup.start event for the given step ids.
export function startEvent(ids, mode = 'apply') {
  return { type: 'setup.start', mode, steps: ids.map((id) => ({ id, title: `Title of ${id}`, kind: 'core' })) };
}
