// Setup window: the installer's wizard. The page keeps its state in memory only; the host is the
// lasting store, so every screen re-reads what it needs. It reaches the native side only through
// window.__ZELK__ (invoke a command, listen to an event). The flow's lists, step records and
// decisions live in setup-flow.js; this file draws the screens and runs the actions.
import {
  FLOW, SCREENS, LATER, TS_CHAIN, HUMAN, esc, newState, stepOf, applyEvent, keepEvent, isDone, derive, human, diagnostics,
  macParts, tsState, credValid, contextText, priceText, providerOf, anthropicSaved, planInUse, aiReady, verdictLine,
  mood, stepperMarks, startScreen,
} from './setup-flow.js';

(function (root) {
  // ---------------------------------------------------------------------------------------------
  // Links and texts of the screens

  const GOOGLE_HOST = 'dl.google.com';
  const SDK_TERMS = 'https://developer.android.com/studio/terms';
  const TS_SITE = 'tailscale.com';
  const TS_DOWNLOAD = 'https://tailscale.com/download/mac';
  const STORAGE_SETTINGS = 'x-apple.systempreferences:com.apple.settings.Storage';
  const TWILIO_SIGNUP = 'https://www.twilio.com/try-twilio';
  const TWILIO_KEYS = 'https://console.twilio.com/us1/account/keys-credentials/api-keys';
  const TWILIO_UPGRADE = 'https://console.twilio.com/us1/billing/manage-billing/upgrade';
  const XAI_CONSOLE = 'https://console.x.ai';
  const BETA_LINK = 'https://testflight.apple.com/join/zelk';
  const SERVER_PAGES = { ollama: 'https://ollama.com/download', lmstudio: 'https://lmstudio.ai' };
  const SERVER_NAMES = { ollama: 'Ollama', lmstudio: 'LM Studio' };
  const KEY_PREFIX = { anthropic: 'sk-ant-', openai: 'sk-', gemini: 'AIza', openrouter: 'sk-or-', xai: 'xai-' };

  const PROVIDER_CARDS = [
    ['anthropic', 'Claude', 'Recommended. Best at long tasks on the phone. An API key, or your Max or Team plan\'s credits.'],
    ['openai', 'OpenAI', 'GPT models with an API key, or your ChatGPT plan.'],
    ['gemini', 'Gemini', 'Google Gemini with an AI Studio key.'],
    ['openrouter', 'OpenRouter', 'Hundreds of models with one key.'],
    ['local', 'Local', 'A model on this Mac. Free. Larger models work better.'],
    ['custom', 'Custom URL', 'Any OpenAI-compatible server (vLLM, llama.cpp…).'],
  ];
  const TEST_CHECKS = ["Uses Zelk's tools", 'Reads a screenshot', 'Finishes a multi-step phone task',
    'Respects a denied approval', 'Sorts notifications (quick check)', 'Rewrites for speech (quick check)'];
  const KEY_CHECK = {
    ok: ['Works', ''],
    'no-credit': ['Saved · This account has no credit. Add credit in your xAI account.', 'warn-text'],
    'rate-limited': ['Saved · xAI is limiting requests right now. Zelk will check again later.', 'warn-text'],
    invalid: ['Rejected', 'note bad'],
    network: ["Saved · Couldn't check it while offline", 'warn-text'],
    error: ["Saved · Couldn't check it", 'warn-text'],
  };

  const ABILITIES = [
    ['Zelk has its own phone', 'A real Android phone with every app from the Play Store. Watch it work live from your iPhone.',
      '<rect x="7" y="2" width="10" height="20" rx="2"/><path d="M11 18h2"/>'],
    ['Take over anytime', 'Tap Take over and the phone is yours. Zelk sees what you did when you hand it back.',
      '<path d="M8 13V5a1.5 1.5 0 0 1 3 0v6M11 10V3.5a1.5 1.5 0 0 1 3 0V10M14 10V5a1.5 1.5 0 0 1 3 0v8c0 4-2.5 8-6.5 8S5 18 4 15l-1.5-3.5a1.4 1.4 0 0 1 2.4-1.4L8 13"/>'],
    ['Nothing risky without you', 'Buying, sending, signing in: Zelk asks first, with Allow, Deny and a note. Your Mac enforces it, not the AI.',
      '<path d="M12 2l8 3v6c0 5-3.5 9-8 11-4.5-2-8-6-8-11V5z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>'],
    ['It keeps an eye out', 'Phone notifications get its attention, repeating jobs run on schedule, and other jobs follow orders and deliveries.',
      '<path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 20a2 2 0 0 0 4 0"/>'],
    ['Talk to it', 'Open-mic voice from your iPhone. Interrupt it anytime.',
      '<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v4"/>'],
    ['Finish setting up in the app', "Google account, passwords, iMessage, a phone number: the Zelk app's checklist walks you through each.",
      '<path d="M4 6l1.5 1.5L8 5M4 12l1.5 1.5L8 11M4 18l1.5 1.5L8 17M11 6h9M11 12h9M11 18h9"/>'],
  ];

  // The flow's helpers, and below the page's state, for the page tests.
  const helpers = { FLOW, SCREENS, LATER, TS_CHAIN, HUMAN, esc, newState, stepOf, applyEvent, derive, human,
    diagnostics, macParts, tsState, credValid, contextText, priceText, aiReady, verdictLine, mood, stepperMarks,
    startScreen };
  root.ZelkSetup = helpers;

  if (!root.document || !root.__ZELK__) return;

  // ---------------------------------------------------------------------------------------------
  // The page

  const doc = root.document;
  const api = root.__ZELK__;
  const S = newState();
  root.ZelkSetup.state = S;
  const runs = new Map();
  const phoneForm = { 'tw-sid': '', 'tw-key': '', 'tw-secret': '' };
  const $ = (id) => doc.getElementById(id);
  let pollTimer = null;
  let tsPolling = false;
  let imsgPolling = false;
  let toastTimer = null;
  let reportTimer = null;
  let searchTimer = null;
  let modelsSeq = 0;
  let nextRun = null;
  let brandFace = null;
  let screenFace = null;

  const invoke = (cmd, args) => api.invoke(cmd, args);
  const errText = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  function runRec(n) {
    if (!runs.has(n)) runs.set(n, { events: [], code: null, resolve: null });
    return runs.get(n);
  }

  // One setup run, answered once its exit has arrived.
  async function setup(args) {
    const n = await invoke('setup_run', { args, keys: null });
    const r = runRec(n);
    if (r.code === null) await new Promise((res) => { r.resolve = res; });
    // Nothing reads a finished run again; the Tailscale poll alone makes one every few seconds.
    runs.delete(n);
    return r;
  }

  function toast(text) {
    const t = $('toast');
    t.textContent = String(text);
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
  }

  async function busy(label, work) {
    S.busy = label; render();
    try { await work(); } catch (e) { toast(errText(e)); } finally { S.busy = null; render(); }
  }

  async function copyText(text) {
    try {
      await root.navigator.clipboard.writeText(text);
    } catch (e) {
      const ta = doc.createElement('textarea');
      ta.value = text; ta.setAttribute('readonly', ''); ta.style.position = 'fixed'; ta.style.opacity = '0';
      doc.body.appendChild(ta); ta.select();
      try { doc.execCommand('copy'); } catch (e2) { /* nothing more to try */ }
      ta.remove();
    }
  }

  // The QR images come from the native side as SVG text; only the shapes of a drawing are kept, so
  // nothing in that text can run or load anything.
  const SVG_TAGS = new Set(['svg', 'g', 'rect', 'path']);
  const SVG_ATTRS = new Set(['width', 'height', 'viewBox', 'x', 'y', 'd', 'fill', 'shape-rendering', 'xmlns', 'transform']);
  function cleanSvg(text) {
    const parsed = new root.DOMParser().parseFromString(String(text), 'image/svg+xml');
    const src = parsed.documentElement;
    if (!src || src.nodeName !== 'svg') return null;
    const copy = (node) => {
      const el = doc.createElementNS('http://www.w3.org/2000/svg', node.nodeName);
      for (const a of Array.from(node.attributes)) {
        if (SVG_ATTRS.has(a.name) && !/url\s*\(|javascript:/i.test(a.value)) el.setAttribute(a.name, a.value);
      }
      for (const c of Array.from(node.children)) if (SVG_TAGS.has(c.nodeName)) el.appendChild(copy(c));
      return el;
    };
    const holder = doc.createElement('div');
    holder.appendChild(copy(src));
    return holder.innerHTML;
  }

  async function qrOf(text) {
    const svg = await invoke('qr_svg', { text });
    return cleanSvg(svg);
  }

  // ---------------------------------------------------------------------------------------------
  // Small HTML pieces

  const spin = (text) => `<span class="spinner"></span>${esc(text)}`;
  const btn = (label, action, opts = {}) => {
    const cls = [opts.primary ? 'primary' : '', opts.small ? 'small' : '', opts.ghost ? 'ghost' : '', opts.link ? 'link' : ''].filter(Boolean).join(' ');
    const data = Object.entries(opts.data || {}).map(([k, v]) => ` data-${k}="${esc(v)}"`).join('');
    const id = opts.id ? ` id="${esc(opts.id)}"` : '';
    return `<button type="button"${id}${cls ? ` class="${cls}"` : ''} data-action="${esc(action)}"${data}${opts.disabled ? ' disabled' : ''}>${opts.html || esc(label)}</button>`;
  };
  const openBtn = (label, url, opts = {}) => btn(label, 'open', Object.assign({}, opts, { data: { url } }));
  // The screen's heading takes the focus when the screen changes (go); its id lets render keep it.
  const heading = (text) => `<h1 id="screen-title" tabindex="-1">${esc(text)}</h1>`;
  const head = (text, lead) => `<div class="screen-head"><div class="grow">${heading(text)}<p class="lead muted">${esc(lead)}</p></div><div class="face-slot" data-face-slot></div></div>`;
  const hero = (text, lead) => `<div class="hero"><div class="grow">${heading(text)}<p class="lead muted">${esc(lead)}</p></div><div class="face-slot" data-face-slot></div></div>`;
  const errNote = (e) => (e ? `<p class="note bad" role="alert">${esc(e)}</p>` : '');
  const dry = () => S.mode === 'dry-run' || !!(S.info && S.info.mode === 'dry-run');

  // ---------------------------------------------------------------------------------------------
  // Welcome, license, Tailscale

  function screenWelcome() {
    const pre = S.steps.preflight;
    const disk = pre && pre.data && pre.data.disk;
    let mac;
    if (pre && pre.status === 'done') {
      const { head: first, rest } = macParts(pre.detail);
      mac = `<p><span class="state ok">✓ Ready</span> ${esc(first)}</p>` + (rest.length ? `<ul>${rest.map((r) => `<li>${esc(r)}</li>`).join('')}</ul>` : '');
    } else if (pre && pre.status === 'blocked' && disk && disk.shortGb !== undefined && disk.shortGb !== null) {
      const purge = Number(disk.availableGb) > Number(disk.freeGb) ? ` (${esc(disk.freeGb)} GB free right now, plus space macOS can clear on its own)` : '';
      mac = `<p><span class="state bad">✗ Not enough disk space</span></p>`
        + `<p>Zelk needs <b>${esc(disk.needGb)} GB</b> available for its phone (${esc(disk.comfortGb)} GB or more for the usual size). This Mac has <b>${esc(disk.availableGb)} GB</b> available${purge}, so free up about <b>${esc(disk.shortGb)} GB</b>:</p>`
        + '<ul><li>System Settings → General → Storage shows what takes space, with recommendations.</li><li>Empty the Trash; delete large downloads, old iPhone backups and unused apps.</li></ul>'
        + `<div class="row">${openBtn('Open Storage settings', STORAGE_SETTINGS)}${recheckBtn()}</div>`;
    } else if (pre && pre.status === 'blocked') {
      mac = `<p><span class="state bad">✗ Zelk can't install on this Mac</span> ${esc(pre.detail)}</p><div class="row">${recheckBtn()}</div>`;
    } else {
      mac = `<p>${spin('Checking this Mac…')}</p>`;
    }
    let html = hero('Welcome to Zelk', 'Zelk is an AI agent with its own Android phone, which runs on this Mac. You control it from the Zelk app on your iPhone over Tailscale. Setup takes 15–40 minutes, mostly downloading.');
    html += `<div class="card"><h2>This Mac</h2>${mac}</div>`;
    if (S.checked && !(pre && pre.status === 'blocked')) {
      const listed = S.order.filter((id) => !LATER.includes(id));
      const done = listed.filter((id) => isDone(S, id)).length;
      html += `<div class="card"><p>${listed.length && done === listed.length
        ? 'Zelk is already set up on this Mac. Continue to check each part.'
        : `${done} of ${listed.length} parts are already in place. Setup does the rest.`}</p></div>`;
    }
    const need = disk && disk.needGb !== undefined && disk.needGb !== null ? `at least ${esc(disk.needGb)}` : 'about 30';
    html += `<div class="card small muted">You'll need a free Tailscale account, an AI account Zelk can use (an API key, a Claude Max or Team plan, a ChatGPT plan, or a model on this Mac), and ${need} GB of free space.</div>`;
    return { html, next: { label: 'Continue', enabled: !!(pre && pre.status === 'done'), run: () => go('licenses') }, back: null };
  }

  function recheckBtn() {
    const running = S.busy === 'recheck';
    return btn('Recheck', 'recheck-mac', { disabled: !!S.busy, html: running ? `${spin('')}Checking…` : 'Recheck' });
  }

  function screenLicenses() {
    const accepted = isDone(S, 'android-licenses');
    let html = head('Android license', "Zelk's phone runs Google's standard Android emulator.");
    if (accepted && !S.licensesAccepted) {
      html += `<div class="card"><p><span class="state ok">✓ Accepted</span></p><p>You've already accepted Google's Android license terms on this Mac.</p></div>`;
    } else {
      const text = `Zelk downloads Android directly from Google (${GOOGLE_HOST}) and checks each file against a known checksum. Google requires you to accept its license terms first. Zelk doesn't redistribute these files.\n\n`
        + `The full agreement is at ${SDK_TERMS}. Zelk records your acceptance the same way Android Studio does. Zelk downloads these parts, under these agreements:\n`
        + '• platform-tools and emulator: Android Software Development Kit License Agreement\n'
        + "• the Android 17 Google Play system image (revision 6, fetched from Google's repository): Android SDK ARM DBT License Agreement";
      html += `<div class="card"><h2>Android license agreements</h2><div class="licence">${esc(text)}</div>`
        + `<p>${openBtn('Read the full agreement', SDK_TERMS, { link: true })}</p>`
        + `<label class="row"><input type="checkbox" id="agree"${S.licensesAccepted ? ' checked' : ''}> <span class="grow">I have read and agree to the Android SDK License Agreement and the Android SDK ARM DBT License Agreement</span></label></div>`;
    }
    return { html, next: { label: 'Continue', enabled: accepted || S.licensesAccepted, run: () => go('tailscale') }, back: 'welcome' };
  }

  function screenTailscale() {
    const step = S.steps.tailscale;
    const done = isDone(S, 'tailscale');
    const needs = (step && step.needs) || {};
    const nd = (needs.data && typeof needs.data === 'object') ? needs.data : {};
    const state = done ? 'done' : tsState(step);
    const url = needs.url;
    const hint = nd.hint ? `<p class="small muted">${esc(nd.hint)}</p>` : '';
    const openTs = (primary) => btn('Open Tailscale', 'ts-apply', { primary, disabled: !!S.busy });
    // Every link of this card opens the address the setup tool asked for; without one it is left out.
    const linkBtn = (label, primary, link) => (url ? openBtn(label, url, { primary, link }) : '');
    const headRow = (word, cls, detail) => `<div class="row"><span class="state ${cls}">${esc(word)}</span><span class="muted grow">${esc(detail)}</span></div>`;
    const nDetail = needs.detail;
    let card;
    switch (state) {
      case 'done': {
        const login = S.facts['tailscale.login'];
        const dns = S.facts['tailscale.dnsName'] || (step && step.detail) || '';
        const prevLogin = S.facts['tailscale.previousLogin'];
        card = headRow('✓ Connected', 'ok', (login ? `as ${login} · ` : '') + `this Mac is ${dns}`)
          + (prevLogin ? `<p class="warn-text">Zelk was set up with a different Tailscale account (${esc(prevLogin)}). On your iPhone, log in to Tailscale with this account, then pair again.</p>` : '')
          + `<p class="small muted">Zelk is reachable only on your Tailscale network, at ${esc(S.facts.publicUrl || 'https://<this Mac>:7443')}. Your other Tailscale settings stay as they are.</p>`;
        break;
      }
      case 'not-installed':
        card = headRow('Install Tailscale', 'you', 'Tailscale connects your iPhone to this Mac privately, from anywhere.')
          + `<div class="row">${linkBtn('Get Tailscale from the App Store', true)}${openBtn(`Download from ${TS_SITE}`, nd.downloadUrl || TS_DOWNLOAD)}</div>`
          + '<p class="note">After installing, open Tailscale and allow its VPN configuration when macOS asks.</p>';
        break;
      case 'needs-login':
        card = headRow('Log in to Tailscale', 'you', "Use the account you'll also use on your iPhone.")
          + (url ? `<div class="row">${linkBtn('Log in to Tailscale', true)}</div>` : `${hint}<div class="row">${openTs(true)}</div>`);
        break;
      case 'vpn-not-approved':
        card = headRow('Allow Tailscale’s VPN', 'you', nDetail) + hint + `<div class="row">${openTs(true)}${linkBtn('Open System Settings', false, true)}</div>`;
        break;
      case 'stopped':
        card = headRow('Connect Tailscale', 'you', nDetail) + hint + `<div class="row">${openTs(true)}</div>`;
        break;
      case 'starting':
        card = headRow('Tailscale is connecting', 'you', nDetail) + hint + `<div class="row">${openTs(false)}</div>`;
        break;
      case 'cli-unreachable':
        card = headRow('Tailscale isn’t answering', 'warn', nDetail) + hint + `<div class="row">${openTs(true)}${linkBtn('Open System Settings', false, true)}</div>`;
        break;
      case 'needs-machine-auth':
        card = headRow('Approve this Mac', 'you', nDetail) + hint + `<div class="row">${linkBtn('Open the Tailscale admin console', true)}</div>`;
        break;
      case 'magicdns-off': case 'https-off':
        card = headRow('Turn on two Tailscale settings', 'you', nDetail)
          + '<p>In the Tailscale admin console, under DNS, turn on <b>MagicDNS</b> and <b>HTTPS Certificates</b>. Zelk uses them for an address only your own devices can reach.</p>'
          + `<div class="row">${linkBtn('Open Tailscale settings', true)}</div>`;
        break;
      case 'not-running':
        card = headRow('Tailscale isn’t running', 'warn', nDetail || (step && step.detail) || '') + hint + `<div class="row">${openTs(true)}</div>`;
        break;
      default:
        card = `<p>${spin('Looking for Tailscale…')}</p>`;
    }
    if (S.checked && !done) {
      card += `<div class="row" style="margin-top:12px">${nd.diagnostics ? btn('Copy diagnostics', 'copy-diag', { small: true, data: { step: 'tailscale' } }) : ''}<span class="grow"></span>${btn('Skip for now', 'ts-skip', { small: true, ghost: true })}</div>`;
    }
    let html = head('Connect with Tailscale', 'Your iPhone reaches Zelk through Tailscale, a private network between your own devices. Nothing is exposed to the internet.');
    html += `<div class="card">${card}</div>`;
    if (S.tsSkipAsk) {
      html += '<div class="card warn-card"><h2>Continue without Tailscale?</h2><p>Zelk will set up its phone on this Mac, but <b>your iPhone can\'t reach Zelk until Tailscale is connected</b>. Finish it any time from the menu bar: Zelk → Set up Tailscale…</p>'
        + `<div class="row">${btn('Skip for now', 'ts-skip-yes', { primary: true })}${btn('Keep setting up Tailscale', 'ts-skip-no')}</div></div>`;
    }
    if (S.checked && !done) {
      html += `<p class="small muted">${spin(state && state !== 'not-installed' ? 'Checking Tailscale every few seconds.' : 'Checking every few seconds…')}</p>`;
    }
    const next = () => {
      if (S.setup.finished) { go('setup'); startSetup('tailscale'); } else go('keys');
    };
    return { html, next: { label: 'Continue', enabled: done, run: next }, back: 'licenses' };
  }

  // ---------------------------------------------------------------------------------------------
  // AI

  // `key` is the key whose block shows the outcome; loading the status has no key of its own.
  async function keysCall(op, body, key) {
    const K = S.keys;
    K.working = op === 'status' ? op : key; K.error[key] = null; render();
    let ok = false;
    try {
      const res = (await invoke('keys_api', { op, body: body || {} })) || {};
      if (res.status) K.status = res.status;
      if (!res.ok) K.error[key] = (res.error && res.error.message) || "Couldn't save the key. Try again.";
      else ok = true;
    } catch (e) {
      K.error[key] = errText(e);
    } finally {
      K.working = null; render();
    }
    return ok;
  }

  async function aiCall(op, body, working) {
    const A = S.ai;
    A.working = working; A.error = null; render();
    try {
      const res = (await invoke('ai_api', { op, body: body || {} })) || {};
      const r = res.result;
      if (r && typeof r === 'object' && r.providers && r.brain) { A.st = r; A.loaded = true; }
      if (!res.ok) { A.error = (res.error && res.error.message) || "Couldn't finish that. Try again."; return undefined; }
      return r === undefined || r === null ? {} : r;
    } catch (e) {
      A.error = errText(e);
      return undefined;
    } finally {
      A.working = null; render();
    }
  }

  async function enterKeys() {
    if (!S.keys.status) keysCall('status', {}, 'xai');
    if (!S.ai.entered) {
      S.ai.entered = true;
      await aiCall('detect', {}, 'load');
      if (aiReady(S) && S.ai.stage === 'cards') { S.ai.stage = 'done'; render(); }
    }
  }

  function provName(id) {
    const p = providerOf(S, id);
    if (p && p.name) return String(p.name);
    const card = PROVIDER_CARDS.find(([pid]) => pid === id);
    return SERVER_NAMES[id] || (card ? card[1] : String(id || ''));
  }

  function aiPick(id) {
    const A = S.ai;
    Object.assign(A, { pick: id, error: null, models: null, model: null, search: '', showAll: false, test: null, replaceKey: false });
    if (id === 'openai') A.via.openai = planInUse(S) ? 'plan' : 'key';
    if (id === 'local') { A.stage = 'server'; render(); aiCall('detect', {}, 'detect'); return; }
    A.stage = id === 'custom' ? 'custom' : 'key';
    render();
  }

  async function aiLoadModels(search) {
    const A = S.ai;
    const seq = ++modelsSeq;
    const pick = A.pick;
    A.models = null; render();
    const body = { provider: pick };
    if (search) body.search = search;
    const r = await aiCall('models', body, 'models');
    // A later listing (another search text or provider) owns the list; this answer is stale.
    if (seq !== modelsSeq || A.pick !== pick) return;
    A.models = (r && Array.isArray(r.models)) ? r.models.filter((m) => m && typeof m === 'object' && typeof m.id === 'string') : [];
    const list = A.models;
    if (!A.model || !list.some((m) => m.id === A.model)) {
      const m = list.find((x) => x.recommended) || list.find((x) => x.mainOk) || list[0];
      A.model = m ? m.id : null;
    }
    render();
  }

  async function aiKeySave() {
    const A = S.ai;
    const field = $('ai-key');
    const value = field ? field.value.trim() : '';
    if (!value) { A.error = 'Paste a key first.'; render(); return; }
    if (A.pick === 'anthropic') {
      A.working = 'key'; A.error = null; render();
      let ok = false;
      try {
        const res = (await invoke('keys_api', { op: 'save', body: { key: 'anthropic', value } })) || {};
        if (res.status) S.keys.status = res.status;
        if (res.ok) ok = true;
        else A.error = (res.error && res.error.message) || "The provider didn't accept this key. Check that you copied all of it.";
      } catch (e) {
        A.error = errText(e);
      } finally {
        A.working = null;
      }
      if (!ok) { render(); return; }
    } else {
      const r = await aiCall('setKey', { provider: A.pick, key: value }, 'key');
      if (r === undefined) return;
    }
    const f = $('ai-key');
    if (f) f.value = '';
    toast('Key saved to your Keychain');
    await aiKeyNext();
  }

  async function aiKeyNext() {
    const A = S.ai;
    A.replaceKey = false;
    if (A.pick === 'openai' && planInUse(S)) {
      if ((await aiCall('chatgptUse', { on: false }, 'chatgpt')) === undefined) return;
    }
    if (A.pick === 'anthropic') {
      if ((await aiCall('choose', { provider: 'anthropic' }, 'choose')) !== undefined) { A.stage = 'done'; render(); }
      return;
    }
    A.stage = 'model';
    await aiLoadModels(A.search.trim());
  }

  async function aiChatGptNext() {
    const A = S.ai;
    if (!planInUse(S)) {
      if ((await aiCall('chatgptUse', { on: true }, 'chatgpt')) === undefined) return;
    }
    A.stage = 'model';
    await aiLoadModels(A.search.trim());
  }

  async function aiChatGptSignIn() {
    const A = S.ai;
    const r = await aiCall('chatgptSignIn', {}, 'chatgpt');
    if (r === undefined) return;
    const cg = r.chatgpt || (A.st && A.st.chatgpt) || {};
    if (cg.planEnabled === true) { toast('Signed in with ChatGPT'); await aiChatGptNext(); return; }
    A.error = cg.problem || "Signed in, but plan use wasn't allowed. Sign in again and allow Zelk to use your plan.";
    render();
  }

  async function aiUse() {
    const A = S.ai;
    A.stage = 'test'; A.test = null;
    const r = await aiCall('test', { provider: A.pick, model: A.model, tier: 'main' }, 'test');
    if (r === undefined) { A.stage = 'model'; render(); return; }
    A.test = r; render();
    if (r.verdict === 'works') await aiChoose();
  }

  async function aiChoose() {
    const A = S.ai;
    const r = await aiCall('choose', { provider: A.pick, model: A.model }, 'choose');
    if (r === undefined) return;
    A.stage = 'done'; render();
    toast(`Zelk's AI is now ${(A.st && A.st.brain && A.st.brain.label) || provName(A.pick)}`);
  }

  async function aiCustomAdd() {
    const A = S.ai;
    const name = (($('ai-custom-name') || {}).value || '').trim() || 'My server';
    const url = (($('ai-custom-url') || {}).value || '').trim();
    const before = new Set(((A.st && A.st.providers) || []).map((p) => p.id));
    const r = await aiCall('addCustom', { name, url }, 'custom');
    if (r === undefined) return;
    const list = (A.st && A.st.providers) || [];
    const fresh = list.find((p) => !before.has(p.id)) || list.filter((p) => p.kind === 'custom').pop();
    if (!fresh) return;
    A.pick = fresh.id; A.stage = 'model'; A.model = null;
    await aiLoadModels('');
  }

  function aiCardsHtml() {
    const A = S.ai;
    if (!A.loaded) return `<p>${spin('Looking for your AI…')}</p>`;
    const st = A.st;
    const brain = st.brain || {};
    let html = '';
    if (aiReady(S)) html += `<div class="card"><p><span class="state ok">✓ Zelk's AI: ${esc(brain.label)}</span> <span class="muted">${esc(verdictLine(brain))}</span></p><p class="small muted">Change it below, or continue.</p></div>`;
    const det = Array.isArray(st.detected) ? st.detected : [];
    const locals = det.filter((d) => d && (d.provider === 'ollama' || d.provider === 'lmstudio'));
    const note = (id) => {
      const p = providerOf(S, id);
      if (id === 'anthropic') return (p && p.keySet) || anthropicSaved(S) ? '✓ key saved' : '';
      if (id === 'openai') return planInUse(S) ? '✓ ChatGPT plan' : (p && p.keySet ? '✓ key saved' : '');
      if (id === 'local') {
        const running = locals.filter((d) => d.running).map((d) => SERVER_NAMES[d.provider]);
        if (running.length) return `✓ ${running.join(', ')} running`;
        const inst = locals.find((d) => d.installed);
        return inst ? `${SERVER_NAMES[inst.provider]} isn't running` : 'Nothing found yet';
      }
      if (id === 'custom') return '';
      return p && p.keySet ? '✓ key saved' : '';
    };
    const chosen = (id) => brain.provider === id || (id === 'local' && (brain.provider === 'ollama' || brain.provider === 'lmstudio'));
    html += '<div class="ai-cards">' + PROVIDER_CARDS.map(([id, title, text]) => {
      const cls = ['ai-card', id === 'anthropic' ? 'rec' : '', chosen(id) ? 'on' : ''].filter(Boolean).join(' ');
      const n = note(id);
      return `<button type="button" class="${cls}" data-action="ai-pick" data-provider="${esc(id)}"><b>${esc(title)}</b><span class="small muted">${esc(text)}</span>${n ? `<span class="small" style="display:block;margin-top:6px">${esc(n)}</span>` : ''}</button>`;
    }).join('') + '</div>';
    if (st.note) html += `<p class="small muted">${esc(st.note)}</p>`;
    return html;
  }

  function aiKeyStageHtml() {
    const A = S.ai;
    const id = A.pick;
    const name = provName(id);
    const p = providerOf(S, id) || {};
    const working = !!A.working;
    let html = '';
    if (id === 'anthropic' || id === 'openai') {
      const tabs = id === 'anthropic' ? [['key', 'API key'], ['plan', "My Claude Max/Team plan's credits"]] : [['key', 'API key'], ['plan', 'Sign in with ChatGPT']];
      html += `<div class="row">${tabs.map(([v, l]) => btn(l, 'ai-via', { small: true, primary: A.via[id] === v, data: { via: v } })).join('')}</div>`;
    }
    if (id === 'openai' && A.via.openai === 'plan') {
      const cg = A.st && A.st.chatgpt;
      html += '<h2>OpenAI · your ChatGPT plan</h2>';
      if (!cg) return html + `<p class="warn-text">This version of Zelk can't sign in with ChatGPT. Update Zelk, or use an API key.</p>`;
      if (cg.signedIn && cg.planEnabled) {
        html += `<p><span class="state ok">✓ Signed in with ChatGPT</span> <span class="muted">${esc(cg.email)}</span></p>`
          + `<div class="row">${btn('Sign out', 'ai-chatgpt-signout', { disabled: working })}${btn('Use my ChatGPT plan', 'ai-chatgpt-next', { primary: true, disabled: working })}</div>`;
      } else if (A.working === 'chatgpt') {
        html += `<div class="row">${btn('', 'ai-chatgpt-signin', { primary: true, disabled: true, html: `${spin('')}Waiting for ChatGPT in your browser…` })}</div><p class="small muted">Sign in and allow Zelk to use your plan, then come back here.</p>`;
      } else {
        html += `<div class="row">${btn('Continue with ChatGPT', 'ai-chatgpt-signin', { primary: true, disabled: working })}<span class="small muted">Opens ChatGPT in your browser. Works with Plus and Pro plans.</span></div>`;
      }
      if (cg.problem) html += `<p class="warn-text">${esc(cg.problem)}</p>`;
      html += `<p class="small muted">${esc(cg.label)} ${esc(cg.limits)} ${cg.keyFallback ? 'When the plan’s limit is reached, Zelk uses your OpenAI API key.' : 'Add an API key too and Zelk uses it when the plan’s limit is reached.'}`
        + ` ${cg.manageUrl ? openBtn('Manage usage', cg.manageUrl, { link: true }) : 'Manage usage'} (your plan’s limits and Zelk’s weekly share).</p>`;
      return html;
    }
    const planTab = id === 'anthropic' && A.via.anthropic === 'plan';
    html += `<h2>${planTab ? 'Claude · your plan’s API credits' : `${esc(name)} · your API key`}</h2>`;
    if (planTab) {
      const pl = (A.st && A.st.plans && A.st.plans.claude) || {};
      html += `<p>${esc(pl.blurb)}</p><ol class="ai-steps">${(Array.isArray(pl.steps) ? pl.steps : []).map((s) => `<li>${esc(s && s.text)}${s && s.url ? ' ' + openBtn(s.linkLabel || 'Open', s.url, { link: true }) : ''}</li>`).join('')}</ol>`
        + `<p class="small">${esc(pl.credits)} ${pl.usageUrl ? openBtn('See spend in the Console', pl.usageUrl, { link: true }) : ''}</p>`;
    }
    const saved = id === 'anthropic' ? !!(S.keys.status && S.keys.status.anthropic && S.keys.status.anthropic.saved) : !!p.keySet;
    if (saved && !A.replaceKey) {
      const masked = id === 'anthropic' ? S.keys.status.anthropic.masked : p.keyMasked;
      html += `<p><span class="state ok">✓ ${esc(name)} key saved</span> <span class="mono">${esc(masked)}</span></p>`
        + `<div class="row">${btn('Replace', 'ai-key-replace', { disabled: working })}${btn('Use this key', 'ai-key-next', { primary: true, disabled: working })}</div>`;
    } else {
      html += `<div class="row"><input type="password" id="ai-key" class="grow" autocomplete="off" spellcheck="false" placeholder="${esc((KEY_PREFIX[id] || '') + '…')}">`
        + btn('Check & save', 'ai-key-save', { primary: true, disabled: working, html: A.working === 'key' ? `${spin('')}Checking…` : 'Check & save' }) + '</div>';
    }
    html += `<p class="small muted">${p.keyUrl ? openBtn('Get a key', p.keyUrl, { link: true }) + ' · ' : ''}checked with one free call to ${esc(name)}, then kept in your Mac's Keychain.${id === 'anthropic' ? ' A Claude Pro or Max chat login can\'t be used directly. A Max or Team plan\'s API credits can (the second tab).' : ''}</p>`;
    return html;
  }

  function aiServerHtml() {
    const A = S.ai;
    const det = ((A.st && A.st.detected) || []).filter((d) => d && d.provider !== 'openai-compatible');
    let html = `<div class="row"><h2 class="grow">Local models on this Mac</h2>${btn('Recheck', 'ai-detect', { small: true, disabled: !!A.working, html: A.working === 'detect' ? `${spin('')}Looking…` : 'Recheck' })}</div>`;
    for (const d of det) {
      const name = SERVER_NAMES[d.provider] || provName(d.provider);
      const models = Array.isArray(d.models) ? d.models : [];
      if (d.running) {
        html += `<div class="card"><div class="row"><div class="grow"><b>✓ ${esc(name)}</b><div class="small muted">${esc(d.url)} · ${models.length} ${models.length === 1 ? 'model' : 'models'}</div></div>`
          + btn(`Use ${name}`, 'ai-server', { primary: true, disabled: !models.length, data: { provider: d.provider } }) + '</div>'
          + (models.length ? '' : `<p class="small muted">${d.provider === 'ollama' ? 'No models yet: run ollama pull gemma3:27b (or another model with tools and vision), then Recheck.' : 'No models yet: download one in LM Studio, then Recheck.'}</p>`)
          + '</div>';
      } else if (d.installed) {
        html += `<div class="card"><b>${esc(name)} is installed but not running</b><p class="small muted">Open ${esc(name)}, then Recheck.</p></div>`;
      } else {
        html += `<div class="card row"><b class="grow">${esc(name)}</b><span class="muted">not found</span>${SERVER_PAGES[d.provider] ? openBtn(`Get ${name}`, SERVER_PAGES[d.provider], { link: true }) : ''}</div>`;
      }
    }
    return html + '<p class="small muted">Local models are free and private. Zelk needs one that can use tools and read screenshots. Larger models do much better at long tasks on the phone.</p>';
  }

  function aiModelHtml() {
    const A = S.ai;
    const name = provName(A.pick);
    let html = `<h2>Pick a model on ${esc(name)}</h2>`;
    const list = Array.isArray(A.models) ? A.models : [];
    if (['openrouter', 'ollama', 'lmstudio'].includes(A.pick) || list.length > 12) {
      html += `<input type="search" id="ai-search" placeholder="Search models" value="${esc(A.search)}" autocomplete="off" spellcheck="false">`;
    }
    if (A.models === null) {
      html += `<p>${spin('Listing models…')}</p>`;
    } else {
      const shown = A.showAll ? list : list.filter((m) => m.mainOk || m.recommended);
      const drawn = shown.slice(0, 40);
      if (!drawn.length) html += '<p class="muted">No models match.</p>';
      else {
        html += '<div class="ai-models">';
        let prevFrontier = false;
        let seenFrontier = false;
        for (const m of drawn) {
          if (m.frontier && !prevFrontier) html += '<div class="ai-section">Frontier</div>';
          if (!m.frontier && !m.recommended && seenFrontier && prevFrontier) html += '<div class="ai-section">More models</div>';
          prevFrontier = !!m.frontier;
          if (m.frontier) seenFrontier = true;
          const tri = (v, yes, no) => (v === true ? esc(yes) : v === false ? `<span class="warn-text">${esc(no)}</span>` : `${esc(yes)} ?`);
          const meta = [contextText(m.context), priceText(m.price)].filter(Boolean).join(' · ');
          html += `<button type="button" class="ai-model${m.id === A.model ? ' on' : ''}" data-action="ai-model" data-model="${esc(m.id)}">`
            + `<span><b>${esc(m.name || m.id)}</b>${m.recommended ? '<span class="pill">Recommended</span>' : ''}<br><span class="mono">${esc(m.id)}</span></span>`
            + `<span class="small muted">${esc(meta)}<br>${tri(m.tools, 'tools', 'no tools')} · ${tri(m.vision, 'images', 'no images')}</span></button>`;
        }
        html += '</div>';
      }
      const hidden = list.length - list.filter((m) => m.mainOk || m.recommended).length;
      if (A.showAll && hidden > 0) html += btn('Show only compatible models', 'ai-showall', { link: true });
      else if (hidden > 0) html += btn(`Show ${hidden} more (may not work with Zelk)`, 'ai-showall', { link: true });
    }
    const p = providerOf(S, A.pick) || {};
    const cost = A.pick === 'openai' && planInUse(S) ? ' on your ChatGPT plan' : p.kind === 'cloud' ? ' and costs a few cents' : '';
    html += `<p class="small muted">Next, Zelk tests it on a test phone. This takes a minute or two${cost}.</p>`
      + btn('Test and use', 'ai-use', { primary: true, disabled: !A.model || !!A.working });
    return html;
  }

  function aiTestHtml() {
    const A = S.ai;
    const name = provName(A.pick);
    let html = `<h2>${esc(name)} · ${esc(A.model)}</h2>`;
    const t = A.test;
    if (!t) {
      return html + `<ul class="ai-checks">${TEST_CHECKS.map((c) => `<li>${spin(c)}</li>`).join('')}</ul><p class="muted">${esc(`Testing ${name} · ${A.model} on a test phone…`)}</p>`;
    }
    const sec = (ms) => `${(Number(ms || 0) / 1000).toFixed(1)} s`;
    html += `<ul class="ai-checks">${(Array.isArray(t.checks) ? t.checks : []).map((c) => `<li>${c.ok ? '✓' : '✗'} ${esc(c.label)} <span class="muted small">${esc(sec(c.ms))}${!c.ok && c.detail ? ` · ${esc(c.detail)}` : ''}</span></li>`).join('')}</ul>`;
    if (typeof t.firstTokenMs === 'number') html += `<p class="small muted">First token in ~${esc((t.firstTokenMs / 1000).toFixed(1))} s</p>`;
    html += `<p><b>${t.verdict === 'works' ? '✓ Works well' : t.verdict === 'fails' ? '⚠ Couldn\'t use Zelk\'s tools' : '⚠ May struggle with long phone tasks'}</b></p>`;
    if (t.summary) html += `<p>${esc(t.summary)}</p>`;
    if (t.verdict !== 'works') html += `<div class="row">${btn('Use anyway', 'ai-anyway', { primary: true, disabled: !!A.working })}${btn('Pick another model', 'ai-another', { disabled: !!A.working })}</div>`;
    return html;
  }

  function xaiHtml() {
    const K = S.keys;
    const ks = (K.status && K.status.xai) || {};
    let html = '<div class="card"><div class="row"><h2 class="grow">xAI · Grok voice (talking with Zelk)</h2><span class="muted small">Optional</span></div>';
    if (ks.saved && !K.form.xai) {
      const c = ks.check ? KEY_CHECK[ks.check] || ['Saved', ''] : ['Saved', ''];
      html += `<div class="row"><span class="state ${ks.check === 'ok' ? 'ok' : 'warn'}">${ks.check === 'ok' ? '✓' : '!'} xAI key saved</span><span class="mono">${esc(ks.masked)}</span>`
        + `<span class="small grow ${c[1]}">${esc(c[0])}</span>${btn('Replace', 'key-replace', { small: true, data: { key: 'xai' } })}${btn('Remove', 'key-remove', { small: true, data: { key: 'xai' }, disabled: !!K.working })}</div>`;
    } else {
      html += `<div class="row"><input type="password" id="key-xai" class="grow" autocomplete="off" spellcheck="false" placeholder="${esc(KEY_PREFIX.xai)}…">`
        + btn('Check & save', 'key-save', { data: { key: 'xai' }, disabled: !!K.working, html: K.working === 'xai' ? `${spin('')}Checking…` : 'Check & save' })
        + (ks.saved ? btn('Cancel', 'key-cancel', { data: { key: 'xai' } }) : '') + '</div>'
        + `<p class="small muted">${openBtn('Get a key', XAI_CONSOLE, { link: true })} · Without it, voice uses your main AI and is slower.</p>`;
    }
    return html + errNote(K.error.xai) + '</div>';
  }

  function screenKeys() {
    const A = S.ai;
    let html = head('Choose your AI', 'Zelk uses the AI you choose: Claude, OpenAI, Gemini, OpenRouter, or a model on this Mac. Keys stay in your Mac\'s Keychain and are sent only to their provider.');
    let card = '';
    switch (A.stage) {
      case 'key': card = aiKeyStageHtml(); break;
      case 'server': card = aiServerHtml(); break;
      case 'custom':
        card = '<h2>A custom OpenAI-compatible server</h2>'
          + '<label class="field"><input type="text" id="ai-custom-name" placeholder="Name (Office vLLM)" autocomplete="off" spellcheck="false"></label>'
          + '<label class="field"><input type="text" id="ai-custom-url" placeholder="https://…/v1" autocomplete="off" spellcheck="false"></label>'
          + btn('Add', 'ai-custom-add', { primary: true, disabled: !!A.working, html: A.working === 'custom' ? `${spin('')}Adding…` : 'Add' })
          + '<p class="small muted">Plain http works only on this Mac or your Tailscale network.</p>';
        break;
      case 'model': card = aiModelHtml(); break;
      case 'test': card = aiTestHtml(); break;
      case 'done': {
        const st = A.st || {};
        const brain = st.brain || {};
        const roles = st.roles || {};
        card = `<div class="row"><span class="state ok grow">✓ Zelk's AI: ${esc(brain.label)}</span>${btn('Change', 'ai-cards', { small: true })}</div><p class="muted">${esc(verdictLine(brain))}</p>`
          + `<p class="small muted">Background tasks: ${esc(roles.background && roles.background.label)} · Quick checks: ${esc(roles.fast && roles.fast.label)}. Change any of it later in the iPhone app (Settings → AI).</p>`;
        break;
      }
      default: card = aiCardsHtml();
    }
    const another = !['cards', 'done'].includes(A.stage) && (A.stage !== 'test' || A.test) ? btn("Choose another AI", 'ai-cards', { small: true, ghost: true }) : '';
    html += `<div class="card">${card}${another ? `<div class="row" style="margin-top:10px">${another}</div>` : ''}${A.error ? `<p class="note bad" role="alert">${esc(A.error)}</p>` : ''}</div>`;
    if (A.loaded) html += xaiHtml();
    return { html, next: { label: 'Continue', enabled: aiReady(S) && !S.keys.working && !A.working, run: () => go('phone') }, back: 'tailscale' };
  }

  // ---------------------------------------------------------------------------------------------
  // Phone number

  async function phoneCall(op, body) {
    const res = (await invoke('phone_api', { op, body: body || {} })) || {};
    if (!res.ok) {
      const err = res.err || {};
      const e = new Error(err.msg || "Couldn't reach Twilio. Check your connection and try again.");
      e.code = err.code; e.data = err.data;
      throw e;
    }
    return res.body || {};
  }

  async function phoneDo(working, work) {
    const P = S.phone;
    P.working = working; P.error = null; render();
    try { await work(); } catch (e) { P.error = errText(e); } finally { P.working = null; render(); }
  }

  const PHONE_FIELDS = [
    ['tw-sid', 'Account SID', 'AC…', 'text', 'Starts with AC, then 32 letters and digits (Twilio console → Account info).'],
    ['tw-key', 'API key SID', 'SK…', 'text', "Starts with SK, then 32 letters and digits (the API key's SID)."],
    ['tw-secret', 'API key secret', 'Shown once, when you create the key', 'password', 'The secret Twilio showed once, when you created the key.'],
  ];

  function monthly(price) { return price && price.monthly !== undefined && price.monthly !== null ? String(price.monthly) : null; }

  function screenPhone() {
    const P = S.phone;
    const st = P.status;
    const working = !!P.working;
    let html = head('Phone number', 'Give Zelk its own phone number (optional, about $1–2/month via Twilio).');
    html += '<div class="card uses"><div><b>Verification codes</b><p class="small muted">Zelk can sign up for things and read the code that\'s texted back.</p></div>'
      + '<div><b>Signal and other apps</b><p class="small muted">Apps that need a phone number to register.</p></div>'
      + '<div><b>Texting people</b><p class="small muted">From its own number, once US carrier registration is approved. Zelk asks you first.</p></div></div>';
    if (!st) {
      html += `<div class="card"><p>${spin('Checking…')}</p>${errNote(P.error)}</div>`;
    } else if (!st.connected) {
      const allValid = PHONE_FIELDS.every(([id]) => credValid(id, phoneForm[id]));
      html += `<div class="card"><h2>1. Connect your Twilio account</h2><div class="row">${openBtn('Create Twilio account', TWILIO_SIGNUP)}${openBtn('Where are my keys?', TWILIO_KEYS)}</div>`
        + "<p class=\"small muted\">In the Twilio console, create an API key (Standard), then paste its SID and secret here with your Account SID. They're checked with Twilio and kept in this Mac's Keychain.</p>";
      for (const [id, label, ph, type, hint] of PHONE_FIELDS) {
        const v = phoneForm[id];
        const line = !v.trim() ? `<span class="muted">${esc(hint)}</span>` : credValid(id, v) ? '<span class="ok-text">✓ Looks right</span>' : `<span class="warn-text">${esc(hint)}</span>`;
        html += `<label class="field"><span>${esc(label)}</span><input type="${type}" id="${id}" placeholder="${esc(ph)}" autocomplete="off" spellcheck="false" autocapitalize="off"></label><div class="small" id="${id}-hint">${line}</div>`;
      }
      html += `<div class="row" style="margin-top:10px">${btn('Connect', 'phone-connect', { id: 'phone-connect', primary: true, disabled: !allValid || working })}${P.working === 'connect' ? `<span class="muted">${spin('Checking with Twilio…')}</span>` : ''}</div>`
        + errNote(P.error) + '</div>';
    } else if (st.number) {
      const pretty = st.numberPretty || st.number;
      html += `<div class="card"><h2>✓ Zelk's number</h2><div class="row"><span class="big">${esc(pretty)}</span>${btn('Copy', 'copy', { small: true, data: { text: st.number } })}</div>`;
      if (st.restartPending) html += '<p class="info-note">Your phone number will be active after a quick phone restart, which happens automatically when Zelk is idle.</p>';
      else if (P.notice) html += `<p class="info-note">${esc(P.notice)}</p>`;
      html += '<p><span class="dot on"></span>Texts to it arrive on Zelk\'s phone</p>'
        + `<p><span class="dot ${st.outbound ? 'on' : 'off'}"></span>Texting people: ${st.outbound ? 'on' : 'off until US carrier registration is approved. Set it up in the Zelk app: Settings → Phone number.'}</p></div>`
        + errNote(P.error);
    } else {
      html += `<div class="card"><h2>✓ Connected to Twilio</h2><p class="muted">${esc(st.accountName)} · ${esc(st.account)}</p>${btn('Use other keys', 'phone-disconnect', { link: true, disabled: working })}</div>`;
      if (st.trial) {
        html += `<div class="card warn-card"><h2>This Twilio account is a free trial</h2><p>A trial can't buy a number for Zelk. Add a payment method in Twilio, then search again.</p>${openBtn('Upgrade in Twilio', TWILIO_UPGRADE)}</div>`;
      }
      html += '<div class="card"><h2>2. Pick a number</h2><div class="row">'
        + '<input type="text" id="tw-area" inputmode="numeric" maxlength="3" placeholder="Area code, e.g. 415" autocomplete="off" spellcheck="false">'
        + btn('Search', 'phone-search', { primary: true, disabled: working })
        + (P.working === 'search' ? `<span class="muted">${spin('Searching…')}</span>` : '') + '</div>';
      if (Array.isArray(P.results)) {
        const m = monthly(P.price);
        html += '<ul class="numbers">' + P.results.map((n) => `<li><span class="grow"><b>${esc(n.numberPretty || n.number)}</b> <span class="muted small">${esc(n.locality || 'United States')}</span></span><span class="small muted">${m !== null ? `$${esc(m)}/mo` : '~$1–2/mo'}</span>${btn('Get this number', 'phone-quote', { small: true, disabled: working, data: { number: n.number } })}</li>`).join('') + '</ul>';
      }
      html += errNote(P.error) + '</div>';
    }
    if (P.quote) {
      const q = P.quote;
      const m = monthly(q.price);
      html += `<div class="sheet-bg"><div class="sheet" role="dialog" aria-modal="true"><h2>Get ${esc(q.numberPretty || q.number)}?</h2>`
        + `<p><span class="sheet-price">${m !== null ? `$${esc(m)}` : 'about $1–2'}</span><span class="muted">/month</span></p>`
        + (q.summary ? `<p class="small">${esc(q.summary)}</p>` : '')
        + '<p class="small muted">You can release it any time from the Zelk app (Settings → Phone number).</p>'
        + `<div class="row">${btn('Cancel', 'phone-cancel')}${btn('', 'phone-buy', { primary: true, disabled: P.working === 'buy', html: P.working === 'buy' ? 'Buying…' : esc(m !== null ? `Buy for $${m}/month` : 'Buy for about $1–2/month') })}</div>`
        + errNote(P.error) + '</div></div>';
    }
    const hasNumber = !!(st && st.number);
    return { html, next: { label: hasNumber ? 'Continue' : 'Skip for now', enabled: !working, run: () => go('imessage') }, back: 'keys', hint: dry() ? 'Preview: nothing is bought.' : '' };
  }

  function phoneSearch() {
    const P = S.phone;
    const field = $('tw-area');
    const area = ((field && field.value) || P.area || '').trim();
    P.area = area;
    P.results = null;
    if (!/^[0-9]{3}$/.test(area)) { P.error = 'Type a 3-digit area code, like 415.'; render(); return; }
    phoneDo('search', async () => {
      const b = await phoneCall('search', { areaCode: area });
      P.results = Array.isArray(b.numbers) ? b.numbers.filter((n) => n && typeof n === 'object') : [];
      P.price = b.price || null;
    });
  }

  // ---------------------------------------------------------------------------------------------
  // iMessage

  async function msgCall(op, body) {
    const res = (await invoke('messages_api', { op, body: body || {} })) || {};
    if (!res.ok) throw new Error((res.err && res.err.msg) || "Zelk Messages didn't respond. Try again, or click Skip for now.");
    return res.body || {};
  }

  async function imsgDo(working, work) {
    const M = S.imsg;
    M.working = working; M.error = null; render();
    try { await work(); } catch (e) { M.error = errText(e); } finally { M.working = null; render(); }
  }

  async function imsgRefresh() {
    const M = S.imsg;
    try {
      const st = await msgCall('status', {});
      const changed = !M.status || M.status.access !== st.access;
      M.status = st;
      if (changed || S.screen === 'imessage') render();
    } catch (e) {
      M.error = errText(e); render();
    }
  }

  function screenImessage() {
    const M = S.imsg;
    const st = M.status;
    const working = !!M.working;
    let html = head('iMessage', 'Let Zelk read your recent iMessages and, when you approve, send them from this Mac (optional).');
    if (!st) {
      html += `<div class="card"><p>${spin('Checking…')}</p>${errNote(M.error)}</div>`;
    } else if (st.access === 'missing') {
      html += '<div class="card warn-card"><p class="state warn">Not available</p><p>iMessage isn\'t available in this version of Zelk.</p></div>';
    } else if (st.access === 'not_installed') {
      html += '<div class="card"><p>Zelk reads Messages through a small helper app, <b>Zelk Messages</b>. It\'s the only part of Zelk that gets this access, and it opens your Messages history read-only.</p>'
        + btn('', 'imsg-install', { primary: true, disabled: working, html: M.working === 'install' ? `${spin('')}Installing…` : 'Install Zelk Messages' })
        + errNote(M.error) + '</div>';
    } else if (st.access === 'needs_access' || st.access === 'error') {
      html += '<div class="card"><ol class="guide">'
        + `<li>Open Full Disk Access in System Settings. ${btn('Open Full Disk Access settings', 'imsg-open', { primary: true, small: true, disabled: working })}</li>`
        + `<li>Drag Zelk Messages into the list (or click + and pick it), then switch it on.<div class="apptile" draggable="false" title="${esc(st.app)}"><img src="zelk-messages.png" width="56" height="56" alt="" draggable="false"><span><b>Zelk Messages</b><br><span class="small muted">Shown in Finder for you to drag</span></span>${btn('Reveal in Finder', 'imsg-reveal', { small: true, disabled: working })}</div></li>`
        + `<li>${spin('Waiting for access. This updates on its own.')}</li></ol>`;
      if (st.access === 'error') html += `<p class="note bad">${esc(st.detail || "Zelk Messages stopped. Click Open Full Disk Access settings and check that it's switched on.")}</p>`;
      if (st.stableSigning === false) html += '<p class="small muted">After an update, macOS may ask for this access again.</p>';
      html += errNote(M.error) + '</div>';
    } else if (st.access === 'ready') {
      const c = st.contacts;
      let names;
      if (c === 'authorized' || c === 'limited') names = '<span class="grow small muted">On: threads show contact names instead of numbers.</span><span class="state ok">✓</span>';
      else if (c === 'denied') names = '<span class="grow small muted">Contacts access is off. Change it in System Settings → Privacy & Security → Contacts.</span>';
      else names = `<span class="grow small muted">Optional: macOS asks once to let Zelk Messages see your contacts' names.</span>${btn('Show names', 'imsg-contacts', { small: true, disabled: working })}`;
      const days = [7, 30, 90].includes(Number(st.windowDays)) ? Number(st.windowDays) : 30;
      html += '<div class="card"><p><span class="state ok">✓ Zelk Messages can read your Messages history</span> <span class="muted small">read-only</span></p></div>'
        + '<div class="card optrows">'
        + `<div><b>Show names</b>${names}</div>`
        + `<div><b>Let Zelk use iMessage</b><span class="grow small muted">Zelk can read the last <select id="imsg-window">${[7, 30, 90].map((d) => `<option value="${d}"${d === days ? ' selected' : ''}>${d} days</option>`).join('')}</select> of messages. Sending always asks you first.</span><input type="checkbox" class="switch" id="imsg-enabled"${st.enabled ? ' checked' : ''}${working ? ' disabled' : ''}></div>`
        + `<div><b>Send a test to myself</b>${M.sent ? '<span class="grow small ok-text">✓ Sent. Check Messages on this Mac.</span>' : `<span class="grow small muted">Optional: one iMessage from you to you. macOS then asks to let Zelk Messages control Messages: click OK.</span>${btn('Send a test', 'imsg-test', { small: true, disabled: working })}`}</div>`
        + '</div>' + errNote(M.error);
    } else {
      html += `<div class="card"><p>${spin('Checking…')}</p>${errNote(M.error)}</div>`;
    }
    if (M.confirmTest) {
      const own = Array.isArray(M.own) ? M.own : [];
      html += '<div class="sheet-bg"><div class="sheet" role="dialog" aria-modal="true"><h2>Send a test iMessage to yourself?</h2>'
        + '<p>Zelk Messages sends one message, "Zelk test: sending from your Mac works.", to your own address. Nobody else gets it.</p>'
        + (own.length
          ? `<label class="field"><span>Your address</span><select id="imsg-to">${own.map((a) => `<option value="${esc(a)}"${a === M.testTo ? ' selected' : ''}>${esc(a)}</option>`).join('')}</select></label>`
          : '<p class="note bad">No address of yours was found in Messages. Sign in to iMessage in Messages first.</p>')
        + '<p class="small muted">macOS will ask whether Zelk Messages may control Messages. Click OK to allow sending. You can turn it off later in System Settings → Privacy & Security → Automation.</p>'
        + `<div class="row">${btn('Cancel', 'imsg-test-cancel')}${btn('', 'imsg-test-send', { primary: true, disabled: !own.length || M.working === 'send', html: M.working === 'send' ? 'Sending…' : 'Send test' })}</div>`
        + '</div></div>';
    }
    const ready = !!(st && st.access === 'ready');
    return { html, next: { label: ready ? 'Continue' : 'Skip for now', enabled: !working, run: () => go('setup') }, back: 'phone', hint: dry() ? 'Preview: nothing on this Mac is changed or sent.' : '' };
  }

  async function imsgEnable() {
    const M = S.imsg;
    const sw = $('imsg-enabled');
    const sel = $('imsg-window');
    const enabled = !!(sw && sw.checked);
    const n = parseInt(sel ? sel.value : '', 10);
    const windowDays = Number.isFinite(n) ? n : 30;
    await imsgDo('enable', async () => {
      const b = await msgCall('enable', { enabled, windowDays });
      if (M.status) {
        if ('enabled' in b) M.status.enabled = b.enabled;
        if ('windowDays' in b) M.status.windowDays = b.windowDays;
      }
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Installation run

  async function startSetup(from) {
    S.setup = { started: true, finished: false };
    for (const k of Object.keys(S.steps)) Object.assign(S.steps[k], { would: null, error: null, pct: null, message: null });
    render();
    const args = ['--apply'];
    if (S.licensesAccepted) args.push('--accept-android-licenses');
    if (from) args.push('--from', from);
    try {
      await setup(args);
    } catch (e) {
      toast(errText(e));
      return;
    }
    S.setup.finished = true;
    render();
  }

  function iconOf(s, finished) {
    if (s.running) return '<span class="ic run"></span>';
    if (s.status === 'done') return '<span class="ic done">✓</span>';
    if (s.status === 'error' || s.status === 'blocked') return '<span class="ic bad">!</span>';
    if (s.status === 'needs-user') return '<span class="ic you">?</span>';
    if (finished && s.would) return '<span class="ic would"></span>';
    return '<span class="ic todo"></span>';
  }

  function errorBlock(s) {
    const [says, next] = human(s);
    const blocked = s.status === 'blocked';
    const raw = [String(s.error || s.detail || ''), ...s.logs.slice(-12)].join('\n');
    return `<div class="err${blocked ? ' blocked' : ''}"><p class="say">${esc(says)}</p><p class="next">${esc(next)}</p>`
      + `<div class="acts">${blocked ? '' : btn('Try again', 'retry', { small: true, data: { step: s.id } })}${btn('Copy diagnostics', 'copy-diag', { small: true, data: { step: s.id } })}</div>`
      + `<details><summary class="small muted">Show details</summary><pre>${esc(raw)}</pre></details></div>`;
  }

  function detailOf(s) {
    if (s.error || s.status === 'blocked') return errorBlock(s);
    if (s.status === 'needs-user' && s.needs) {
      return `<div class="small">${esc(s.needs.detail || 'Waiting for you. Follow the steps above.')}${s.needs.url ? ' ' + openBtn('Open', s.needs.url, { link: true }) : ''}</div>`;
    }
    if (s.running && s.message) return `<div class="small muted">${typeof s.pct === 'number' ? `${esc(s.pct)}% · ` : ''}${esc(s.message)}</div>`;
    if (s.would && s.status !== 'done') return '<div class="small muted">Will run in a real install</div>';
    if (s.detail) return `<div class="small muted">${esc(s.detail)}</div>`;
    return '';
  }

  function screenSetup() {
    const x = derive(S);
    const fin = S.setup.finished;
    const preview = S.mode === 'dry-run';
    let headline;
    if (!S.setup.started) headline = 'Ready to set up';
    else if (!fin) headline = 'Setting up the phone';
    else if (x.failed.length) headline = 'Setup stopped';
    else if (x.waiting.length) headline = 'Waiting for you';
    else if (x.later.length) headline = 'The phone is ready. Connect Tailscale to finish.';
    else headline = preview ? 'Preview complete' : 'The phone is ready';
    let lead;
    if (fin && x.failed.length && x.failed.every((s) => s.status === 'blocked')) lead = 'Setup can\'t continue. Fix the step marked below, then click Recheck.';
    else if (x.current) lead = x.current.title + (x.current.message ? ` · ${x.current.message}` : '');
    else if (fin) {
      if (preview) lead = 'Preview: nothing was changed. Steps with a dashed circle would run in a real install.';
      else if (x.later.length) lead = 'Connect Tailscale to start Zelk and pair your iPhone: menu bar → Zelk → Set up Tailscale…';
      else lead = `${x.done} of ${x.listed.length} done`;
    } else lead = 'Starting…';
    const pct = Math.round(x.progress * 100);
    let html = head(headline, lead);
    html += `<div class="bar"><span style="width:${pct}%"></span><progress max="100" value="${pct}">${pct}%</progress></div>`;
    html += '<div class="card" id="steps-card"><ul class="steps">';
    for (const s of x.listed) {
      if (x.isDeferred(s)) {
        html += `<li class="quiet" data-step="${esc(s.id)}"><span class="ic todo"></span><span class="grow">${esc(s.title)} <span class="muted small">After Tailscale is connected</span></span></li>`;
        continue;
      }
      const quiet = s.status === 'done' && !s.running;
      const focus = s.running || s.status === 'error' || s.status === 'blocked' || s.status === 'needs-user';
      html += `<li class="${[quiet ? 'quiet' : '', focus ? 'focus' : ''].filter(Boolean).join(' ')}" data-step="${esc(s.id)}">${iconOf(s, fin)}<div class="grow"><div>${esc(s.title)}</div>${quiet ? '' : detailOf(s)}</div></li>`;
    }
    html += '</ul></div>';
    const canGo = fin && !x.failed.length && !x.waiting.length;
    return {
      html,
      next: { label: 'Continue', enabled: canGo, run: () => go(x.later.length ? 'done' : 'pair') },
      back: 'imessage',
      hint: S.setup.started && !fin && !preview ? 'You can close this window. Setup keeps going.' : '',
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Pairing, abilities, done, status, uninstall

  async function preparePair() {
    const p = S.steps.pair;
    const qr = p && p.needs && p.needs.data && p.needs.data.qr;
    if (typeof qr !== 'string' || !qr || S.pairQr) return;
    S.pairQr = qr;
    try { S.pairSvg = await qrOf(qr); } catch (e) { S.pairSvg = null; }
    render();
  }

  async function newPairCode() {
    const url = S.facts.publicUrl;
    if (!url) { toast('Connect Tailscale before making a pairing code.'); return; }
    await busy('Making a pairing code…', async () => {
      const info = (await invoke('pair_code', { url })) || {};
      S.pairQr = info.qr; S.pairPreview = !!info.preview; S.pairSvg = null;
      S.pairSvg = await qrOf(info.qr);
    });
  }

  async function makeInvite() {
    if (S.tfSvg) return;
    try { S.tfSvg = await qrOf(BETA_LINK); render(); } catch (e) { /* no side column until a later entry works */ }
  }

  function screenPair() {
    const p = S.steps.pair;
    const done = isDone(S, 'pair');
    let html = head('Pair your iPhone', 'Scan this code with the Zelk app to connect your iPhone to this Mac.');
    if (done) html += `<div class="card row"><span class="state ok grow">✓ ${esc(p.detail)}</span>${S.pairSvg ? '' : btn('Pair an iPhone', 'pair-new', { disabled: !!S.busy })}</div>`;
    const left = S.pairSvg ? `<div class="qr">${S.pairSvg}</div>` : `<div class="qr">${S.busy ? spin('') : btn('Show a pairing code', 'pair-new')}</div>`;
    html += `<div class="pair-grid">${left}<div class="grow"><ol>`
      + '<li>Install <b>Tailscale</b> on your iPhone and log in with the same Tailscale account as this Mac.</li>'
      + '<li>Install and open <b>Zelk</b> on your iPhone.</li>'
      + '<li>Tap <b>Pair with a computer</b> and scan this code.</li></ol>'
      + `<p class="small muted">The code works once and expires in 10 minutes.${S.pairSvg ? ' ' + btn('New code', 'pair-new', { link: true, disabled: !!S.busy }) : ''}</p>`
      + (S.pairPreview ? '<p class="warn-text">Preview code. It can’t be used for pairing.</p>' : '')
      + '</div></div>';
    return { html, next: { label: 'Continue', enabled: true, run: () => go('abilities') }, back: 'setup' };
  }

  function screenAbilities() {
    const paired = isDone(S, 'pair');
    let side = '';
    if (!paired) {
      const qr = S.pairSvg ? `<div class="qr-sm">${S.pairSvg}</div>` : S.busy ? `<div class="qr-sm">${spin('')}</div>` : btn('Show code', 'pair-new');
      side = `<div class="ab-qr">${qr}<b>Pair your iPhone</b><span class="small muted">Scan with the Zelk app: <em>Pair with a computer</em>.</span></div>`;
    } else if (S.tfSvg) {
      side = `<div class="ab-qr"><div class="qr-sm">${S.tfSvg}</div><b>Get Zelk on another iPhone</b><span class="small muted">Scan with the Camera to join the TestFlight beta.</span></div>`;
    }
    let html = head('What Zelk can do', "Here's what you just set up. You use all of it from the Zelk app on your iPhone.");
    html += `<div class="abilities${side ? '' : ' wide'}"><div class="ab-list">`
      + ABILITIES.map(([t, x, ic]) => `<div class="card"><span class="ab-ic"><svg viewBox="0 0 24 24" aria-hidden="true">${ic}</svg></span><div><b>${esc(t)}</b><p class="small muted">${esc(x)}</p></div></div>`).join('')
      + `</div>${side}</div>`;
    return { html, next: { label: 'Continue', enabled: true, run: () => go('done') }, back: 'pair' };
  }

  function stateRow(withExtras) {
    const d = S.daemon;
    const word = !d ? '…' : d.running ? '<span class="dot on"></span>Running' : '<span class="dot off"></span>Not running';
    const detail = d ? esc(d.detail) : withExtras ? 'Checking…' : '';
    return `<div class="row"><b>${word}</b><span class="muted grow">${detail}</span>${withExtras ? btn('Open logs', 'logs', { small: true }) : ''}</div>`;
  }

  function screenDone() {
    let html = hero('Zelk is set up', 'Zelk is in the menu bar. You can close this window.');
    html += `<div class="card">${stateRow(true)}</div>`;
    const ts = S.steps.tailscale;
    if (S.checked && ts && ts.status !== 'done') {
      html += `<div class="card warn-card"><h2>Tailscale isn't connected yet</h2><p>Your iPhone can't reach Zelk until it is.</p>${btn('Set up Tailscale', 'go-tailscale', { primary: true })}</div>`;
    }
    html += `<div class="card"><h2>Next, on your iPhone</h2><p>${isDone(S, 'google-signin') ? '✓ A Google account is signed in on the phone.' : 'Open Zelk. It walks you through signing in to Google on the phone. You type your password yourself, and Zelk never sees it.'}</p></div>`;
    html += '<div class="card small muted">The Zelk menu bar icon has pairing, logs, restart, updates and uninstall.</div>';
    return { html, next: { label: 'Close', enabled: true, run: () => invoke('hide_window', {}).catch(() => {}) }, back: 'abilities' };
  }

  function screenStatus() {
    const html = head('Zelk', '') + `<div class="card">${stateRow(false)}</div>`;
    return { html, next: { label: 'Done', enabled: true, run: () => go('done') }, back: 'done' };
  }

  function screenUninstall() {
    let html = head('Uninstall Zelk', 'This removes Zelk and its phone from this Mac.');
    html += '<div class="card"><h2>Zelk will:</h2>'
      + (Array.isArray(S.uninstall) ? `<ul>${S.uninstall.map((s) => `<li>${esc(s)}</li>`).join('')}</ul>` : `<p>${spin('Loading…')}</p>`) + '</div>';
    if (S.mode === 'dry-run') html += '<p class="warn-text">Preview: nothing is removed.</p>';
    return { html, next: { label: 'Uninstall', enabled: false, run: () => {} }, back: S.prev === 'uninstall' ? 'done' : S.prev, backLabel: 'Cancel' };
  }

  const BUILDERS = {
    welcome: screenWelcome, licenses: screenLicenses, tailscale: screenTailscale, keys: screenKeys,
    phone: screenPhone, imessage: screenImessage, setup: screenSetup, pair: screenPair,
    abilities: screenAbilities, done: screenDone, status: screenStatus, uninstall: screenUninstall,
  };

  // ---------------------------------------------------------------------------------------------
  // Navigation and rendering

  function stopPoll() { if (pollTimer) { clearInterval(pollTimer); pollTimer = null; } }

  function go(id) {
    if (!Object.prototype.hasOwnProperty.call(BUILDERS, id)) return;
    const moved = id !== S.screen;
    if (moved) S.prev = S.screen;
    S.screen = id;
    stopPoll();
    enter(id);
    render();
    // The control that moved here (often Continue, which the new screen may disable or hide) must
    // not keep the focus, or the keyboard is left nowhere; a screen reader reads the new heading.
    if (moved) { const h = $('screen-title'); if (h) h.focus(); }
  }

  function enter(id) {
    switch (id) {
      case 'tailscale':
        if (!isDone(S, 'tailscale')) {
          pollTimer = setInterval(async () => {
            if (isDone(S, 'tailscale')) { stopPoll(); return; }
            if (S.busy || tsPolling) return;
            tsPolling = true;
            try { await setup(['--only', 'tailscale']); } catch (e) { /* the next poll tries again */ }
            tsPolling = false;
            render();
          }, 3000);
        }
        break;
      case 'keys': enterKeys(); break;
      case 'phone':
        if (!S.phone.status) {
          phoneCall('status', {}).then((b) => { S.phone.status = b; S.phone.error = null; }, (e) => { S.phone.error = errText(e); }).then(render);
        }
        break;
      case 'imessage':
        imsgRefresh();
        pollTimer = setInterval(() => {
          const a = S.imsg.status && S.imsg.status.access;
          if (a === 'ready' || a === 'missing' || S.imsg.working || imsgPolling) return;
          imsgPolling = true;
          imsgRefresh().finally(() => { imsgPolling = false; });
        }, 2000);
        break;
      case 'setup': if (!S.setup.started) startSetup(); break;
      case 'pair': preparePair(); break;
      case 'abilities': if (!isDone(S, 'pair')) preparePair(); makeInvite(); break;
      case 'uninstall':
        invoke('uninstall_plan', {}).then((p) => { S.uninstall = Array.isArray(p) ? p : []; }, () => {}).then(render);
        break;
      case 'done': case 'status':
        invoke('daemon_status', {}).then((d) => { S.daemon = d; }, () => {}).then(render);
        break;
    }
  }

  const KEEP = ['key-anthropic', 'key-xai', 'tw-area', 'ai-key', 'ai-custom-name', 'ai-custom-url'];

  function render() {
    const b = BUILDERS[S.screen]();
    const screen = $('screen');
    const kept = {};
    for (const id of KEEP) { const el = $(id); if (el) kept[id] = el.value; }
    const focusId = doc.activeElement && doc.activeElement.id;
    if (screenFace && screenFace.el.parentNode) screenFace.el.remove();
    const busyLine = S.busy && !['tailscale', 'phone', 'imessage'].includes(S.screen) ? `<p class="busy-line">${spin(S.busy)}</p>` : '';
    screen.innerHTML = b.html + busyLine;
    for (const id of KEEP) { const el = $(id); if (el && kept[id] !== undefined) el.value = kept[id]; }
    for (const id of Object.keys(phoneForm)) { const el = $(id); if (el) el.value = phoneForm[id]; }
    if (S.screen === 'phone') { const a = $('tw-area'); if (a && !a.value) a.value = S.phone.area || ''; }
    if (focusId) {
      const el = $(focusId);
      if (el && el !== doc.activeElement) {
        el.focus();
        if (el.tagName === 'INPUT' && ['text', 'password', 'search'].includes(el.type)) {
          try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) { /* not a text field */ }
        }
      }
    }
    placeFaces();
    const card = $('steps-card');
    const first = card && card.querySelector('.focus');
    if (first) card.scrollTop = Math.max(0, first.offsetTop - card.offsetTop - 60);
    drawStepper();
    const next = $('next');
    nextRun = b.next ? b.next.run : null;
    next.hidden = !b.next;
    if (b.next) { next.textContent = b.next.label; next.disabled = !b.next.enabled; }
    const back = $('back');
    back.hidden = !b.back;
    back.textContent = b.backLabel || 'Back';
    back.dataset.target = b.back || '';
    $('hint').textContent = b.hint || '';
    const badge = $('mode');
    const preview = S.mode === 'dry-run' || (S.mode === null && S.info && S.info.mode === 'dry-run');
    badge.hidden = !preview;
    if (preview && S.info && S.info.previewReason) badge.title = `Preview: ${S.info.previewReason}`;
    else badge.removeAttribute('title');
    clearTimeout(reportTimer);
    reportTimer = setTimeout(report, 300);
  }

  function drawStepper() {
    const ol = $('stepper');
    const marks = stepperMarks(S.screen);
    ol.innerHTML = FLOW.map(([id, label], i) => {
      const m = marks[i][1];
      return `<li data-step="${id}"${m ? ` class="${m}"` : ''}>${m === 'ok' ? '✓ ' : ''}${esc(label)}</li>`;
    }).join('');
  }

  function placeFaces() {
    const [expr, amber] = mood(S);
    if (screenFace) {
      const slot = $('screen').querySelector('[data-face-slot]');
      if (slot) { slot.appendChild(screenFace.el); screenFace.attached(); }
      screenFace.set(expr, { amber });
    }
    if (brandFace) brandFace.set(expr, { amber });
  }

  function report() {
    const next = $('next');
    const state = next.hidden ? 'hidden' : next.disabled ? 'disabled' : 'enabled';
    const shapes = $('screen').querySelectorAll('.qr svg path, .qr svg rect, .qr-sm svg path, .qr-sm svg rect').length;
    const text = `${doc.body.innerText} [next ${state}] [qr ${shapes}]`;
    Promise.resolve().then(() => invoke('ui_report', { screen: S.screen, text })).catch(() => {});
  }

  // ---------------------------------------------------------------------------------------------
  // Actions

  const ACTIONS = {
    open: (d) => invoke('open_url', { url: d.url || '' }).catch((e) => toast(errText(e))),
    copy: async (d) => { await copyText(d.text || ''); toast('Copied'); },
    'copy-diag': async (d) => { await copyText(diagnostics(S, d.step)); toast('Diagnostics copied'); },
    logs: () => invoke('open_logs', {}).catch((e) => toast(errText(e))),
    'recheck-mac': () => busy('recheck', () => setup(['--only', 'preflight'])),
    'ts-apply': () => busy('Opening Tailscale…', () => setup(['--apply', '--only', 'tailscale'])),
    'ts-skip': () => { S.tsSkipAsk = true; render(); },
    'ts-skip-no': () => { S.tsSkipAsk = false; render(); },
    'ts-skip-yes': () => { S.tsSkipAsk = false; S.tsSkipped = true; go('keys'); },
    'go-tailscale': () => go('tailscale'),
    retry: (d) => startSetup(d.step),
    'pair-new': () => newPairCode(),
    // AI
    'ai-cards': () => { S.ai.stage = 'cards'; S.ai.error = null; render(); },
    'ai-pick': (d) => aiPick(d.provider),
    'ai-via': (d) => { S.ai.via[S.ai.pick] = d.via; S.ai.error = null; render(); },
    'ai-key-save': () => aiKeySave(),
    'ai-key-next': () => aiKeyNext(),
    'ai-key-replace': () => { S.ai.replaceKey = true; render(); },
    'ai-chatgpt-signin': () => aiChatGptSignIn(),
    'ai-chatgpt-next': () => aiChatGptNext(),
    'ai-chatgpt-signout': () => aiCall('chatgptSignOut', {}, 'chatgpt'),
    'ai-detect': () => aiCall('detect', {}, 'detect'),
    'ai-server': (d) => { S.ai.pick = d.provider; S.ai.stage = 'model'; S.ai.model = null; aiLoadModels(S.ai.search.trim()); },
    'ai-custom-add': () => aiCustomAdd(),
    'ai-model': (d) => { S.ai.model = d.model; render(); },
    'ai-showall': () => { S.ai.showAll = !S.ai.showAll; render(); },
    'ai-use': () => aiUse(),
    'ai-anyway': () => aiChoose(),
    'ai-another': () => { S.ai.stage = 'model'; S.ai.test = null; render(); },
    'key-replace': (d) => { S.keys.form[d.key] = true; S.keys.error[d.key] = null; render(); },
    'key-cancel': (d) => { S.keys.form[d.key] = false; S.keys.error[d.key] = null; render(); },
    'key-save': async (d) => {
      const el = $(`key-${d.key}`);
      const value = el ? el.value.trim() : '';
      if (await keysCall('save', { key: d.key, value }, d.key)) {
        S.keys.form[d.key] = false;
        const f = $(`key-${d.key}`);
        if (f) f.value = '';
        render();
        toast(d.key === 'anthropic' ? 'Anthropic key saved to your Keychain' : 'xAI key saved to your Keychain');
      }
    },
    'key-remove': (d) => keysCall('remove', { key: d.key }, d.key),
    // Phone
    'phone-connect': () => phoneDo('connect', async () => {
      const body = { accountSid: phoneForm['tw-sid'].trim(), keySid: phoneForm['tw-key'].trim(), keySecret: phoneForm['tw-secret'].trim() };
      S.phone.status = await phoneCall('connect', body);
      for (const k of Object.keys(phoneForm)) phoneForm[k] = '';
    }),
    'phone-search': () => phoneSearch(),
    'phone-quote': (d) => phoneDo('quote', async () => {
      const b = await phoneCall('buy', { number: d.number });
      S.phone.quote = b.quote || null;
    }),
    'phone-buy': () => {
      const P = S.phone;
      const q = P.quote;
      if (!q) return undefined;
      return phoneDo('buy', async () => {
        try {
          const b = await phoneCall('buy', { number: q.number, confirm: true, quote: q.id });
          if (b.status) P.status = b.status;
          P.notice = b.notice || null; P.quote = null; P.results = null;
        } catch (e) {
          const fresh = e && e.code === 'confirm_required' && e.data && e.data.quote;
          P.quote = fresh || null;
          throw e;
        }
      });
    },
    'phone-cancel': () => { S.phone.quote = null; render(); },
    'phone-disconnect': () => phoneDo('disconnect', async () => {
      S.phone.status = await phoneCall('disconnect', {});
      S.phone.results = null;
    }),
    // iMessage
    'imsg-install': () => imsgDo('install', async () => { S.imsg.status = await msgCall('install', {}); }),
    'imsg-open': () => imsgDo('open', () => msgCall('open-settings', {})),
    'imsg-reveal': () => imsgDo('reveal', () => msgCall('reveal', {})),
    'imsg-contacts': () => imsgDo('contacts', async () => {
      await msgCall('contacts', {});
      S.imsg.status = await msgCall('status', {});
    }),
    'imsg-test': () => imsgDo('own', async () => {
      const b = await msgCall('own-addresses', {});
      S.imsg.own = Array.isArray(b.own) ? b.own : [];
      S.imsg.testTo = S.imsg.own.length ? S.imsg.own[0] : null;
      S.imsg.confirmTest = true;
    }),
    'imsg-test-cancel': () => { S.imsg.confirmTest = false; render(); },
    'imsg-test-send': () => {
      const sel = $('imsg-to');
      const to = (sel && sel.value) || S.imsg.testTo;
      return imsgDo('send', async () => {
        try {
          await msgCall('send-test', { to, confirm: true });
          S.imsg.sent = true;
        } finally {
          S.imsg.confirmTest = false;
        }
      });
    },
  };

  doc.addEventListener('click', (e) => {
    const el = e.target.closest && e.target.closest('[data-action]');
    if (!el || el.disabled) return;
    const fn = ACTIONS[el.dataset.action];
    if (!fn) return;
    e.preventDefault();
    Promise.resolve().then(() => fn(Object.assign({}, el.dataset), el)).catch((err) => toast(errText(err)));
  });

  doc.addEventListener('input', (e) => {
    const t = e.target;
    if (!t || !t.id) return;
    if (Object.prototype.hasOwnProperty.call(phoneForm, t.id)) { phoneForm[t.id] = t.value; render(); return; }
    if (t.id === 'ai-search') {
      S.ai.search = t.value;
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => aiLoadModels(S.ai.search.trim()), 300);
    }
  });

  doc.addEventListener('change', (e) => {
    const t = e.target;
    if (!t || !t.id) return;
    if (t.id === 'agree') { S.licensesAccepted = t.checked; render(); }
    else if (t.id === 'imsg-enabled' || t.id === 'imsg-window') imsgEnable();
    else if (t.id === 'imsg-to') S.imsg.testTo = t.value;
  });

  doc.addEventListener('keydown', (e) => {
    const t = e.target;
    if (e.key === 'Enter' && t && t.id === 'tw-area') { e.preventDefault(); if (!S.phone.working) phoneSearch(); }
    else if (e.key === 'Enter' && t && t.id === 'ai-key') { e.preventDefault(); if (!S.ai.working) aiKeySave(); }
    else if (e.key === 'Escape' && S.phone.quote) { S.phone.quote = null; render(); }
  });

  $('next').addEventListener('click', () => { if (nextRun && !$('next').disabled) nextRun(); });
  $('back').addEventListener('click', () => { const t = $('back').dataset.target; if (t) go(t); });

  // ---------------------------------------------------------------------------------------------
  // Start-up

  function makeFaces() {
    const F = root.ZelkFace;
    if (!F || !F.available) return;
    try {
      brandFace = F.badge({ expression: 'neutral', interactive: true, label: 'Zelk' });
      const img = $('brand-face');
      brandFace.el.id = 'brand-face';
      if (img) img.replaceWith(brandFace.el);
      brandFace.attached();
      screenFace = F.badge({ expression: 'neutral', interactive: true, label: "Zelk's face" });
    } catch (e) {
      brandFace = null; screenFace = null;
    }
  }

  async function start() {
    makeFaces();
    const on = (event, fn) => Promise.resolve(api.listen(event, (m) => fn(m ? m.payload : undefined))).catch(() => {});
    await Promise.all([
      on('setup-event', (p) => {
        if (!p || typeof p !== 'object') return;
        const r = runRec(p.run);
        keepEvent(r, p.event);
        applyEvent(S, p.event);
        render();
      }),
      on('setup-exit', (p) => {
        if (!p || typeof p !== 'object') return;
        const r = runRec(p.run);
        r.code = typeof p.code === 'number' ? p.code : -1;
        if (r.resolve) { const w = r.resolve; r.resolve = null; w(r); }
      }),
      on('navigate', (p) => { if (typeof p === 'string') go(p); }),
      on('status', (p) => { S.daemon = p; if (S.screen === 'done' || S.screen === 'status') render(); }),
      on('notice', (p) => { if (p !== undefined && p !== null) toast(p); }),
    ]);
    try { S.info = await invoke('app_info', {}); } catch (e) { S.info = null; }
    render();
    try { await setup([]); } catch (e) { toast(errText(e)); }
    S.checked = true;
    const want = startScreen(root.__ZELK_START__, root.location && root.location.hash);
    if (want === 'licenses-accepted') { S.licensesAccepted = true; go('licenses'); }
    else go(SCREENS.includes(want) ? want : 'welcome');
  }

  start();
})(window);
