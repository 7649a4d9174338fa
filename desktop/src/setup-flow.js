// The setup wizard's flow: its fixed lists, the step records that the setup tool's events build,
// and the decisions and texts that follow from them. Pure: nothing here touches the document or
// keeps state of its own; each function is given the page state (see newState) it reads or
// updates. setup.js draws the screens from it, and node's tests import it directly.

// ---------------------------------------------------------------------------------------------
// Fixed lists and texts

export const FLOW = [
  ['welcome', 'Welcome'], ['licenses', 'License'], ['tailscale', 'Tailscale'], ['keys', 'AI'],
  ['phone', 'Phone'], ['imessage', 'iMessage'], ['setup', 'Set up'], ['pair', 'Pair'],
];
export const SCREENS = ['welcome', 'licenses', 'tailscale', 'keys', 'phone', 'imessage', 'setup', 'pair',
  'abilities', 'done', 'status', 'uninstall'];
export const LATER = ['pair', 'google-signin', 'phone-number', 'imessage'];
export const TS_CHAIN = ['tailscale', 'publish', 'services', 'pair', 'google-signin'];
const LOG_KEEP = 40;
// A setup run's record keeps only its newest events, no more than a step keeps log lines: a tool
// may write without end, and the page shows no more of a run than a step's last lines.
export const RUN_EVENTS_KEEP = LOG_KEEP;
// The steps of the current plan (the latest setup.start) keep their records, however many it
// names: the user must see each of them, the failed one above all. Of the step ids outside the
// plan, which a tool gone wrong may name without end, the page keeps the newest this many; the
// oldest record goes first, and with it the step's place in the order.
export const STEPS_KEEP = 100;

const RESTART = 'Try again. If it fails again, restart your Mac and try again.';
export const HUMAN = {
  'command-line-tools': ["Couldn't install Apple's command line tools.", 'Try again, and click Install when macOS asks.'],
  'android-sdk': ["Couldn't download Android from Google.", 'Check your internet connection and try again. The download picks up where it stopped.'],
  avd: ["Couldn't create the phone.", RESTART],
  root: ["Couldn't finish preparing the phone.", RESTART],
  emulator: ["The phone didn't start.", RESTART],
  'magisk-module': ["Couldn't finish preparing the phone.", RESTART],
  chroot: ["Couldn't install the phone's Linux.", 'Try again. It continues where it stopped.'],
  agentd: ["Couldn't install Zelk on the phone.", RESTART],
  tune: ["Couldn't adjust the phone's settings for Zelk.", RESTART],
  'host-runtime': ["Couldn't prepare Zelk on this Mac.", 'Check your internet connection and try again.'],
  lumend: ["Couldn't set up screen streaming.", 'Zelk works without it. Click Try again to retry.'],
  secrets: ["Couldn't save your key to the Keychain.", 'Try again, and allow access if macOS asks.'],
  tailscale: ["Couldn't connect to Tailscale.", 'Make sure Tailscale is open and connected, then try again.'],
  publish: ["Couldn't make Zelk reachable from your iPhone.", 'Make sure Tailscale is connected, then try again. Your other Tailscale settings were not changed.'],
  services: ["Couldn't start Zelk in the background.", RESTART],
};

// ---------------------------------------------------------------------------------------------
// Helpers

export function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function newState() {
  return {
    // Keyed by names the setup tool chooses: maps without a prototype, so that a step or fact
    // named "__proto__" or "constructor" is a record like any other.
    info: null, screen: 'welcome', prev: 'welcome', steps: Object.create(null), order: [],
    // Step ids: of the current plan, of the records outside it (oldest first), of the order.
    plan: new Set(), loose: new Set(), inOrder: new Set(),
    facts: Object.create(null), mode: null,
    busy: null, checked: false, licensesAccepted: false, tsSkipAsk: false, tsSkipped: false,
    keys: { status: null, form: {}, error: {}, working: null },
    ai: { st: null, pick: null, stage: 'cards', models: null, search: '', model: null, showAll: false,
      test: null, error: null, working: null, loaded: false, via: { anthropic: 'key', openai: 'key' },
      replaceKey: false, entered: false },
    phone: { status: null, results: null, price: null, area: '', quote: null, error: null, notice: null, working: null },
    imsg: { status: null, own: null, testTo: null, confirmTest: false, sent: false, error: null, working: null },
    setup: { started: false, finished: false },
    pairQr: null, pairSvg: null, pairPreview: false, tfSvg: null, daemon: null, uninstall: null,
  };
}

export function stepOf(S, id) {
  if (!S.steps[id]) {
    S.steps[id] = { id, title: id, kind: null, status: 'unknown', running: false, detail: null, data: null,
      needs: null, would: null, pct: null, message: null, error: null, logs: [], applied: false };
    if (!S.plan.has(id)) {
      S.loose.add(id);
      keepLoose(S);
    }
  }
  return S.steps[id];
}

// Drops the oldest records outside the plan past STEPS_KEEP. The order holds only steps with a
// record; it is compacted once for all the steps dropped together.
function keepLoose(S) {
  let reorder = false;
  for (const id of S.loose) {
    if (S.loose.size <= STEPS_KEEP) break;
    S.loose.delete(id);
    delete S.steps[id];
    if (S.inOrder.delete(id)) reorder = true;
  }
  if (!reorder) return;
  let n = 0;
  for (const id of S.order) if (S.inOrder.has(id)) S.order[n++] = id;
  S.order.length = n;
}

function keepNewest(list, item, keep) {
  list.push(item);
  if (list.length > keep) list.splice(0, list.length - keep);
}

function pushLog(st, line) { keepNewest(st.logs, String(line), LOG_KEEP); }

// One event of a setup run kept in its record ({events, ...}), the oldest given up past the bound.
export function keepEvent(run, ev) { keepNewest(run.events, ev, RUN_EVENTS_KEEP); }

// One event of the setup tool applied to the step records. Unknown types change nothing.
export function applyEvent(S, ev) {
  if (!ev || typeof ev !== 'object' || Array.isArray(ev)) return;
  const id = typeof ev.step === 'string' ? ev.step : null;
  switch (ev.type) {
    case 'setup.start': {
      S.mode = ev.mode === undefined ? null : ev.mode;
      const named = (Array.isArray(ev.steps) ? ev.steps : []).filter((s) => s && typeof s.id === 'string');
      const plan = new Set(named.map((s) => s.id));
      // Steps of the last plan that this one leaves out are bounded like any other outside it.
      for (const id of S.plan) if (!plan.has(id) && S.steps[id]) S.loose.add(id);
      for (const id of plan) S.loose.delete(id);
      S.plan = plan;
      for (const s of named) {
        const st = stepOf(S, s.id);
        if (s.title !== undefined && s.title !== null) st.title = String(s.title);
        st.kind = s.kind === undefined ? null : s.kind;
        if (!S.inOrder.has(s.id)) {
          S.inOrder.add(s.id);
          S.order.push(s.id);
        }
      }
      keepLoose(S);
      return;
    }
    case 'setup.done':
      if (ev.facts && typeof ev.facts === 'object') Object.assign(S.facts, ev.facts);
      for (const k of Object.keys(S.steps)) S.steps[k].running = false;
      return;
  }
  if (id === null) return;
  const known = ['step.start', 'step.check', 'step.progress', 'step.log', 'step.would',
    'step.needs-user', 'step.blocked', 'step.done', 'step.error'];
  if (!known.includes(ev.type)) return;
  const st = stepOf(S, id);
  switch (ev.type) {
    case 'step.start':
      st.running = true; st.error = null; st.would = null; st.pct = null; st.message = null;
      break;
    case 'step.check':
      st.status = ev.status; st.detail = ev.detail === undefined ? null : ev.detail;
      st.data = ev.data === undefined ? null : ev.data;
      if (ev.status !== 'needs-user') st.needs = null;
      break;
    case 'step.progress':
      st.pct = typeof ev.pct === 'number' ? ev.pct : null;
      st.message = ev.message === undefined ? null : ev.message;
      if (typeof ev.pct !== 'number' && ev.message !== undefined && ev.message !== null) pushLog(st, ev.message);
      break;
    case 'step.log':
      pushLog(st, ev.line === undefined ? '' : ev.line);
      break;
    case 'step.would':
      st.would = ev.actions === undefined ? null : ev.actions; st.running = false;
      break;
    case 'step.needs-user':
      st.status = 'needs-user'; st.needs = ev; st.running = false;
      break;
    case 'step.blocked':
      st.status = 'blocked'; st.detail = ev.detail === undefined ? null : ev.detail;
      if (ev.data !== undefined) st.data = ev.data;
      st.running = false;
      break;
    case 'step.done':
      st.status = 'done'; st.applied = !ev.skipped; st.running = false;
      st.needs = null; st.pct = null; st.message = null;
      if (ev.detail !== undefined && ev.detail !== null) st.detail = ev.detail;
      if (id === 'tailscale') S.tsSkipped = false;
      break;
    case 'step.error':
      st.status = 'error'; st.error = ev.message === undefined ? null : ev.message; st.running = false;
      break;
  }
}

export const isDone = (S, id) => !!S.steps[id] && S.steps[id].status === 'done';

// The steps of the progress list and what they add up to.
export function derive(S) {
  const listed = S.order.filter((id) => !LATER.includes(id)).map((id) => stepOf(S, id));
  const finished = !!(S.setup && S.setup.finished);
  const deferredOf = (s) => S.tsSkipped && TS_CHAIN.includes(s.id) && s.status !== 'done' && !s.running;
  const out = { listed, settled: [], current: null, failed: [], waiting: [], later: [], done: 0, progress: 0 };
  for (const s of listed) {
    const deferred = deferredOf(s);
    const bad = s.status === 'error' || s.status === 'blocked';
    if (!s.running && (deferred || s.status === 'done' || bad || (finished && s.would))) out.settled.push(s);
    if (s.running && !out.current) out.current = s;
    if (!deferred && bad) out.failed.push(s);
    if (!deferred && s.status === 'needs-user') out.waiting.push(s);
    if (deferred) out.later.push(s);
    if (s.status === 'done') out.done++;
  }
  const extra = out.current && typeof out.current.pct === 'number' ? out.current.pct / 100 : 0;
  out.progress = listed.length ? (out.settled.length + extra) / listed.length : 0;
  out.isDeferred = deferredOf;
  return out;
}

function upperFirst(s) { return s ? s.charAt(0).toUpperCase() + s.slice(1) : s; }
function sentence(s) { s = String(s).trim(); return s.endsWith('.') ? s : s + '.'; }

// The plain-language form of a step's failure: [says, next].
export function human(step) {
  const raw = String(step.error || step.detail || '');
  const low = raw.toLowerCase();
  const has = (list, ci) => list.some((t) => (ci ? low.includes(t.toLowerCase()) : raw.includes(t)));
  if (has(['not enough disk space', "didn't clear enough purgeable"], true)) {
    const i = raw.indexOf(': ');
    return ["This Mac doesn't have enough free space for the phone.", sentence(upperFirst(i >= 0 ? raw.slice(i + 2) : raw))];
  }
  if (has(['No space left', 'ENOSPC', 'disk full', 'disk is full'], true)) {
    return ['This Mac ran out of disk space.', 'Free up space (System Settings → General → Storage, or empty the Trash), then try again.'];
  }
  if (has(['Could not resolve host', 'network is unreachable', 'timed out', 'ECONNRESET', 'ETIMEDOUT'], true)) {
    return ["Couldn't reach the internet.", 'Check your connection, then try again.'];
  }
  if (has(["doesn't match the pinned archive"])) return ['The Android download was damaged.', 'Try again. Zelk downloads a fresh copy.'];
  if (has(['known-good recipe pins', 'differs from the known-good recipe'])) {
    return ["This Android download isn't the version Zelk was tested with.", 'Update Zelk, then try again.'];
  }
  if (HUMAN[step.id]) return HUMAN[step.id].slice();
  return [`Couldn't finish "${step.title}".`, 'Try again. If it fails again, click Copy diagnostics and send them to us.'];
}

export function diagnostics(S, id) {
  const st = stepOf(S, id);
  const info = S.info || {};
  const pre = S.steps.preflight;
  const lines = [
    `Zelk ${info.version || ''} · setup ${S.mode || info.mode || ''}` + (info.fake ? ' · fake stream' : ''),
    `Mac: ${(pre && pre.detail) || 'unknown'}`,
    `Step: ${st.id} (${st.title}) · ${st.status}`,
    `Error: ${st.error || st.detail || ''}`,
    '', 'Recent output:',
    ...st.logs.slice(-30),
  ];
  const diag = st.needs && st.needs.data && st.needs.data.diagnostics;
  if (diag) lines.push('', String(diag));
  return lines.join('\n').replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '<email>');
}

// The welcome card's description of the Mac: the first part of the preflight detail and the rest
// as sentences.
export function macParts(detail) {
  const parts = String(detail || '').split('; ');
  const head = parts.shift() || '';
  const rest = parts.filter((p) => p.trim() !== '').map((p) => sentence(p.startsWith('macOS') ? p : upperFirst(p)));
  return { head, rest };
}

export function tsState(step) {
  if (!step) return null;
  const n = step.needs;
  if (n && n.data && typeof n.data.state === 'string' && n.data.state) return n.data.state;
  const byAction = { 'install-tailscale': 'not-installed', 'tailscale-login': 'needs-login',
    'enable-tailscale-https': 'https-off', 'start-tailscale': 'not-running' };
  if (n && byAction[n.action]) return byAction[n.action];
  if (step.status === 'todo') return 'not-running';
  return null;
}

const HEX32 = /^[0-9a-fA-F]{32}$/;
export function credValid(id, value) {
  const v = String(value || '').trim();
  if (id === 'tw-sid') return v.startsWith('AC') && HEX32.test(v.slice(2));
  if (id === 'tw-key') return v.startsWith('SK') && HEX32.test(v.slice(2));
  if (id === 'tw-secret') return v.length >= 16 && !/\s/.test(v);
  return false;
}

export function contextText(tokens) {
  if (typeof tokens !== 'number' || !(tokens > 0)) return '';
  if (tokens >= 1000000) return `${String(Math.round(tokens / 100000) / 10)}M context`;
  return `${Math.round(tokens / 1000)}k context`;
}

export function priceText(price) {
  if (!price || typeof price !== 'object' || price.input === undefined || price.output === undefined
    || price.input === null || price.output === null) return 'price unknown';
  if (Number(price.input) === 0 && Number(price.output) === 0) return 'free';
  return `$${price.input} / $${price.output} per M`;
}

export function providerOf(S, id) {
  const st = S.ai.st;
  return (st && Array.isArray(st.providers) && st.providers.find((p) => p && p.id === id)) || null;
}

export function anthropicSaved(S) {
  const ks = S.keys.status && S.keys.status.anthropic;
  const p = providerOf(S, 'anthropic');
  return !!((ks && ks.saved) || (p && p.keySet));
}

export function planInUse(S) { return !!(S.ai.st && S.ai.st.chatgpt && S.ai.st.chatgpt.inUse); }

export function aiReady(S) {
  const st = S.ai.st;
  if (!S.ai.loaded || !st || !st.brain) return false;
  const bp = st.brain.provider;
  if (bp === 'anthropic' && anthropicSaved(S)) return true;
  if (bp === 'openai' && planInUse(S)) return true;
  const p = providerOf(S, bp);
  return !!(p && (!p.needsKey || p.keySet));
}

export function verdictLine(brain) {
  if (!brain) return '';
  const t = brain.test;
  if (!t) return brain.provider === 'anthropic' ? "Zelk's default" : 'Not tested yet';
  if (t.verdict === 'works') return '✓ works well';
  if (t.verdict === 'may_struggle') return '⚠ may struggle with long phone tasks';
  return "⚠ couldn't use Zelk's tools";
}

// The face's expression for a screen, and whether it glows amber ("needs you").
export function mood(S) {
  const d = (id) => isDone(S, id);
  const st = (id) => S.steps[id];
  switch (S.screen) {
    case 'welcome': {
      const p = st('preflight');
      if (p && p.status === 'blocked') return ['sad', false];
      return [S.checked ? 'neutral' : 'curious', false];
    }
    case 'licenses': return d('android-licenses') || S.licensesAccepted ? ['happy', false] : ['needsYou', true];
    case 'tailscale':
      if (d('tailscale')) return ['happy', false];
      return S.checked ? ['waitingOnYou', true] : ['loading', false];
    case 'keys':
      if (S.ai.working === 'test') return ['workingOnPhone', false];
      if (aiReady(S)) return [S.ai.stage === 'done' ? 'happy' : 'neutral', false];
      return ['needsYou', true];
    case 'phone': case 'imessage': return ['curious', false];
    case 'setup': {
      const x = derive(S);
      if (x.failed.length) return ['sad', false];
      if (x.current) return ['workingOnPhone', false];
      if (x.waiting.length) return ['needsYou', true];
      if (S.setup.finished) return ['done', false];
      return [S.setup.started ? 'loading' : 'determined', false];
    }
    case 'pair': return d('pair') ? ['happy', false] : ['waitingOnYou', true];
    case 'abilities': return ['proud', false];
    case 'done': return ['done', false];
    case 'uninstall': return ['sad', false];
    case 'status': return [S.daemon && S.daemon.running === false ? 'offline' : 'neutral', false];
  }
  return ['neutral', false];
}

// Stepper marks: entry id -> '', 'on' or 'ok'.
export function stepperMarks(screen) {
  const at = FLOW.findIndex(([id]) => id === screen);
  return FLOW.map(([id], i) => {
    if (at < 0) return [id, screen === 'uninstall' ? '' : 'ok'];
    return [id, i < at ? 'ok' : i === at ? 'on' : ''];
  });
}

export function startScreen(start, hash) {
  if (typeof start === 'string' && start) return start;
  const m = /(?:^#|[#&])screen=([^&]*)/.exec(hash || '');
  if (m) { try { return decodeURIComponent(m[1]); } catch (e) { return m[1]; } }
  return 'welcome';
}
