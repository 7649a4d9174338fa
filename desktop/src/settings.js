// The settings page: sections loaded from the host over this window's bridge,
// plus the app's own appearance and version. A section whose operation the
// host lacks is not shown.
(function (root) {
  'use strict';
  var B = root.ZelkBridge, doc = root.document, h = B.h, toast = B.toast;
  var $ = function (id) { return doc.getElementById(id); };
  var el = { face: $('face'), dot: $('dot'), sections: $('sections'), title: $('title'), subtitle: $('subtitle'), banner: $('banner'), sheet: $('sheet') };
  var noop = function () {};
  var PRIVACY_URL = 'https://zelk.tarnwick.com/privacy#usage';

  var SECTIONS = [
    { id: 'ai', title: 'AI', group: '', icon: '✦', tone: '' },
    { id: 'voice', title: 'Voice', group: '', icon: '◉', tone: 'info' },
    { id: 'approvals', title: 'Approvals', group: '', icon: '✓', tone: 'amber' },
    { id: 'connectors', title: 'Connectors', group: '', icon: '⇄', tone: '' },
    { id: 'network', title: 'Network', group: 'Security', icon: '⛨', tone: 'ok' },
    { id: 'usage', title: 'Usage', group: 'Zelk', icon: '$', tone: 'ok' },
    { id: 'updates', title: 'Updates', group: 'Zelk', icon: '↻', tone: 'info' },
    { id: 'phone', title: 'Phone', group: 'Zelk', icon: '☎', tone: 'grey' },
    { id: 'messages', title: 'iMessage', group: 'Zelk', icon: '✉', tone: 'ok' },
    { id: 'quiet', title: 'Quiet hours', group: 'Zelk', icon: '☾', tone: 'info' },
    { id: 'privacy', title: 'Privacy', group: 'Zelk', icon: '◍', tone: 'grey' },
    { id: 'appearance', title: 'Appearance', group: 'Zelk', icon: '◐', tone: 'info' },
    { id: 'about', title: 'About', group: 'Zelk', icon: 'i', tone: 'grey' }
  ];
  function section(id) { for (var i = 0; i < SECTIONS.length; i++) if (SECTIONS[i].id === id) return SECTIONS[i]; return null; }

  var S = {
    connected: false, everConnected: false, error: null, retryMs: 1000, protocol: null,
    current: typeof root.__ZELK_PANE__ === 'string' ? root.__ZELK_PANE__ : null,
    data: {}, errors: {}, hidden: new Set(), settings: null
  };

  var transport = (B.native && B.native({ onShown: function (pane) { if (typeof pane === 'string' && pane) select(pane); } })) || (B.http && B.http()) || null;
  var client = transport ? B.client(transport, { onEvent: onEvent, onReady: onReady, onClosed: onClosed }) : null;
  var rpc = function (op, body) { return client ? client.rpc(op, body) : Promise.reject(new Error('not connected')); };

  // ---- Shared texts ----
  function money(n) { n = Number(n) || 0; return n >= 100 ? '$' + Math.round(n) : '$' + n.toFixed(2); }
  function ago(v) {
    if (v === null || v === undefined || v === '') return 'never';
    var t = typeof v === 'number' ? v : Date.parse(v);
    if (!isFinite(t)) return 'never';
    var s = Math.max(0, (Date.now() - t) / 1000);
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  function verdict(v) {
    if (!v) return 'Not tested';
    if (v === 'works') return '✓ Works well';
    if (v === 'may_struggle') return 'May struggle';
    return 'Fails';
  }
  function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }

  // ---- Loading ----
  function settingsObject() {
    if (S.settings) return Promise.resolve(S.settings);
    return rpc('settings.get').then(function (s) { S.settings = s || {}; return S.settings; });
  }
  function quiet(p) { return p.catch(function () { return null; }); }
  var LOADERS = {
    ai: function () {
      return rpc('ai.get').then(function (d) {
        d = d || {};
        if (!d.provider) return d;
        // Older hosts list the models in ai.get only.
        return rpc('ai.models', { provider: d.provider }).then(function (m) {
          var list = Array.isArray(m) ? m : m && Array.isArray(m.models) ? m.models : null;
          return list ? Object.assign({}, d, { models: list }) : d;
        }, function () { return d; });
      });
    },
    voice: function () { return rpc('voiceProvider.get').then(function (v) { return settingsObject().then(function (s) { return { voice: v || {}, settings: s }; }); }); },
    approvals: function () { return rpc('rules.list'); },
    connectors: function () { return rpc('connector.list'); },
    network: function () { return rpc('security.network').then(function (n) { return settingsObject().then(function (s) { return { net: n || {}, settings: s }; }); }); },
    usage: function () { return rpc('usage.get'); },
    updates: function () { return rpc('host.update.status'); },
    phone: function () { return rpc('device.status').then(function (d) { return quiet(rpc('phone.status')).then(function (p) { return { device: d || {}, phone: p }; }); }); },
    messages: function () { return rpc('messages.status'); },
    quiet: function () { return settingsObject(); },
    privacy: function () { return settingsObject(); },
    appearance: function () {
      if (transport && transport.appearance) return transport.appearance();
      return Promise.resolve(root.ZelkTheme ? root.ZelkTheme.get() : null);
    },
    about: function () {
      return Promise.all([quiet(rpc('clients.list')), quiet(rpc('host.update.status')), quiet(transport && transport.appInfo ? transport.appInfo() : Promise.resolve(null))])
        .then(function (r) { return { clients: r[0], update: r[1], app: r[2] }; });
    }
  };

  function load(id, loud) {
    return Promise.resolve().then(LOADERS[id]).then(function (data) {
      S.data[id] = data === undefined || data === null ? {} : data;
      delete S.errors[id];
      if (S.current === id) renderPane();
      renderSections();
    }, function (e) {
      if (B.unsupported(e)) {
        S.hidden.add(id);
        if (S.current === id) pickFirstVisible();
      } else {
        S.errors[id] = e.message;
        if (loud) toast(e.message);
      }
      renderSections();
      if (S.current === id || !S.current) renderPane();
    });
  }
  function pickFirstVisible() {
    for (var i = 0; i < SECTIONS.length; i++) if (!S.hidden.has(SECTIONS[i].id)) { S.current = SECTIONS[i].id; return; }
    S.current = null;
  }

  function select(id) {
    if (!section(id) || S.hidden.has(id)) return;
    S.current = id;
    render();
    if (S.connected) load(id, true);
  }

  // ---- Connection ----
  var link = B.reconnector(S, function () { return client; }, function () { renderChrome(); renderPane(); });
  function connect() { link.connect(); }
  function onClosed(msg) { link.closed(msg); }
  function onReady(frame) {
    S.connected = true; S.everConnected = true; S.error = null; S.retryMs = 1000;
    S.protocol = frame && frame.protocol !== undefined ? frame.protocol : null;
    S.settings = null;
    renderChrome();
    Promise.all(SECTIONS.map(function (s) { return load(s.id, false); })).then(function () {
      if (!S.current || S.hidden.has(S.current) || !section(S.current)) pickFirstVisible();
      render();
    });
  }
  function onEvent(frame) {
    var body = frame.body;
    switch (frame.kind) {
      case 'settings.changed':
        S.settings = body || {};
        if (['quiet', 'network', 'voice'].indexOf(S.current) >= 0) load(S.current, false);
        break;
      case 'ai.changed': if (S.current === 'ai') load('ai', false); break;
      case 'voiceProvider.changed': if (S.current === 'voice') load('voice', false); break;
      case 'device.status':
        if (S.data.phone) S.data.phone.device = body || {};
        if (S.current === 'phone') renderPane();
        break;
      case 'usage.cap': if (S.current === 'usage') load('usage', false); break;
      default:
    }
  }

  // ---- Chrome ----
  var faceBadge = null;
  if (root.ZelkFace && root.ZelkFace.available) {
    faceBadge = root.ZelkFace.badge({ expression: 'offline', label: 'Zelk' });
    el.face.textContent = '';
    el.face.appendChild(faceBadge.el);
    faceBadge.attached();
  }
  function render() { renderChrome(); renderPane(); }
  function renderSections() {
    el.sections.textContent = '';
    var lastGroup = '';
    SECTIONS.forEach(function (s) {
      if (S.hidden.has(s.id)) return;
      if (s.group && s.group !== lastGroup) el.sections.appendChild(h('div', { class: 'section-group' }, s.group));
      lastGroup = s.group;
      el.sections.appendChild(h('button', {
        type: 'button', class: 'section-btn' + (S.current === s.id ? ' is-current' : ''), 'data-section': s.id,
        onclick: function () { select(s.id); }
      }, h('span', { class: 'section-icon tone-' + (s.tone || 'plain') }, s.icon), h('span', { class: 'section-title' }, s.title),
      S.errors[s.id] ? h('span', { class: 'dot', title: S.errors[s.id] }) : null));
    });
  }
  function renderChrome() {
    renderSections();
    el.dot.className = 'dot ' + (S.connected ? 'is-on' : 'is-off');
    el.dot.title = S.connected ? 'Connected to Zelk on this Mac' : (S.error || 'Connecting…');
    if (faceBadge) faceBadge.set(S.connected ? 'neutral' : 'offline');
    var show = !S.connected && (S.everConnected || !!S.error);
    el.banner.hidden = !show;
    el.banner.textContent = '';
    if (show) {
      el.banner.appendChild(h('span', { class: 'spinner' }));
      el.banner.appendChild(doc.createTextNode(S.everConnected ? 'Reconnecting to Zelk…' : (S.error || "Zelk isn't running") + '. Trying again…'));
    }
    var s = section(S.current);
    el.title.textContent = s ? s.title : 'Settings';
    doc.title = s ? s.title + ' · Zelk Settings' : 'Zelk Settings';
  }

  // ---- Controls ----
  function group(title, rows) {
    return h('div', {}, title ? h('div', { class: 'group-title' }, title) : null, h('div', { class: 'group' }, rows));
  }
  function row(label, explain, control, cls) {
    return h('div', { class: 'srow' + (cls ? ' ' + cls : '') },
      h('div', { class: 'srow-text' }, h('div', { class: 'srow-label' }, label), explain ? h('div', { class: 'srow-explain' }, explain) : null),
      control || null);
  }
  function pill(text, tone) { return h('span', { class: 'pill ' + (tone || '') }, text); }
  function note(text) { return h('div', { class: 'note' }, text); }
  function heading(title, extras) { return h('div', { class: 'pane-heading' }, h('h3', {}, title), extras); }
  function button(label, action, cls) {
    var b = h('button', { type: 'button', class: 'btn ' + (cls || '') }, label);
    b.addEventListener('click', function () {
      b.disabled = true;
      Promise.resolve().then(action).catch(function (e) { toast(e.message); }).then(function () { b.disabled = false; });
    });
    return b;
  }
  function toggle(checked, change, disabled) {
    var sw = h('input', { type: 'checkbox', class: 'switch', role: 'switch', disabled: !!disabled || !S.connected });
    sw.checked = !!checked;
    sw.addEventListener('change', function () {
      var want = sw.checked;
      sw.disabled = true;
      Promise.resolve().then(function () { return change(want); }).then(function () { sw.disabled = false; }, function (e) {
        sw.checked = !want;
        sw.disabled = false;
        toast(e.message);
      });
    });
    return sw;
  }
  function choice(options, value, change, disabled) {
    var sel = h('select', { disabled: !!disabled || !S.connected }, options.map(function (o) { return h('option', { value: o[0] }, o[1]); }));
    sel.value = value === null || value === undefined ? '' : String(value);
    var before = sel.value;
    sel.addEventListener('change', function () {
      var want = sel.value;
      sel.disabled = true;
      Promise.resolve().then(function () { return change(want); }).then(function () { before = want; sel.disabled = false; }, function (e) {
        sel.value = before;
        sel.disabled = false;
        toast(e.message);
      });
    });
    return sel;
  }
  function setSettings(patch, reload) {
    return rpc('settings.set', { patch: patch }).then(function (s) {
      if (s) S.settings = s;
      if (reload) return load(S.current, false);
    });
  }
  function reloadCurrent() { return load(S.current, true); }

  // ---- Panes ----
  function renderPane() {
    var sheet = el.sheet;
    sheet.textContent = '';
    var id = S.current;
    if (!id || !section(id)) return;
    var data = S.data[id];
    if (data === undefined) {
      if (!S.connected) { sheet.appendChild(h('div', { class: 'pane-empty' }, 'Connecting to Zelk on this Mac…')); return; }
      if (S.errors[id]) {
        sheet.appendChild(h('div', { class: 'pane-error' }, h('div', {}, "Couldn't load this"), h('div', { class: 'err' }, S.errors[id]),
          button('Try again', function () { return load(id, true); })));
        return;
      }
      return;
    }
    var body = PANES[id](data);
    (Array.isArray(body) ? body : [body]).forEach(function (n) { if (n) sheet.appendChild(n); });
  }

  var PANES = {
    ai: function (d) {
      var providers = d.providers || [];
      var brain = d.brain || {};
      var out = [heading("Zelk's AI", [brain.label ? pill(brain.label) : null, pill(verdict(brain.verdict || (d.test && d.test.verdict)))])];
      if (d.note) out.push(note(d.note));
      out.push(group('Provider', providers.map(function (p) {
        var usable = p.usable !== false;
        var status = p.status === 'ready' ? 'Ready' : p.status === 'needs_key' ? 'Needs a key' : p.status === 'unreachable' ? 'Not reachable' : (p.status || '');
        var r = row(p.label || p.id, (p.blurb || '') + (usable ? '' : ' Add its key in Zelk setup or on your iPhone.'), pill(status, p.status === 'ready' ? 'ok' : 'warn'),
          (p.id === d.provider ? 'is-picked' : '') + (usable ? '' : ' is-disabled'));
        if (usable && p.id !== d.provider) {
          r.style.cursor = 'pointer';
          r.addEventListener('click', function () { rpc('ai.choose', { provider: p.id }).then(reloadCurrent, function (e) { toast(e.message); }); });
        }
        return r;
      })));
      // A model is a name or {id, label}.
      var models = (d.models || []).map(function (m) {
        return m && typeof m === 'object' ? [String(m.id || m.model || ''), String(m.label || m.id || m.model || '')] : [String(m), String(m)];
      }).filter(function (m) { return m[0]; });
      if (d.model && !models.some(function (m) { return m[0] === d.model; })) models.unshift([d.model, d.model]);
      var test = d.test || null;
      out.push(group('Model', [
        row('Model', 'The model new conversations start on.', choice(models, d.model, function (m) { return rpc('ai.choose', { provider: d.provider, model: m }); })),
        row('Test', test ? (test.summary || verdict(test.verdict)) + ' · ' + ago(test.at) : 'A short run on a pretend phone: does it follow the tools and read the screen?',
          button('Test now', function () {
            el.subtitle.textContent = 'Testing…';
            return rpc('ai.test', { provider: d.provider, model: d.model }).then(reloadCurrent).then(function () { el.subtitle.textContent = ''; }, function (e) { el.subtitle.textContent = ''; throw e; });
          }))
      ]));
      var adv = d.advanced || {};
      var roleRow = function (role, label, explain) {
        var cur = adv[role] || null;
        var def = d.defaults && d.defaults[role] ? 'Default (' + d.defaults[role] + ')' : 'Default';
        var opts = [['', cur ? 'Default' : def]].concat(models);
        return row(label, explain, choice(opts, cur && cur.model, function (m) {
          var body = {};
          body[role] = m ? { provider: d.provider, model: m } : null;
          return rpc('ai.setAdvanced', body);
        }));
      };
      var fb = d.fallback;
      out.push(group('Advanced roles', [
        row('Main', 'Chats and tasks', h('span', {}, d.model || '')),
        roleRow('background', 'Background', 'Heartbeats, memory, triage'),
        roleRow('fast', 'Fast', 'Quick side calls'),
        row('Fallback', 'When the main model is down', h('span', {}, fb ? fb.provider + ' · ' + fb.model : 'None'))
      ]));
      out.push(note('Main follows the model above. Background and fast use the provider’s defaults unless you pick one.'));
      if (d.tests && d.tests.length) {
        out.push(group('Recent tests', d.tests.slice(0, 5).map(function (t) { return row((t.provider || '') + ' · ' + (t.model || ''), ago(t.at), pill(verdict(t.verdict))); })));
      }
      return out;
    },
    voice: function (d) {
      var v = d.voice || {}, settings = d.settings || {};
      var enabled = !!(settings.voice && settings.voice.enabled);
      var out = [group('', [row('Voice chat', 'Talk to Zelk from your iPhone. Approvals never happen by voice.', toggle(enabled, function (on) { return setSettings({ voice: { enabled: on } }); }))])];
      out.push(group('Provider', (v.providers || []).map(function (p) {
        var ok = p.available !== false;
        var r = row(p.label || p.id, ok ? (p.latencyMs ? '~' + p.latencyMs + ' ms' : '') : (p.why || 'Not available'), p.suggested ? pill('Suggested') : null,
          (p.id === v.provider ? 'is-picked' : '') + (ok ? '' : ' is-disabled'));
        if (ok && p.id !== v.provider) {
          r.style.cursor = 'pointer';
          r.addEventListener('click', function () { rpc('voiceProvider.set', { provider: p.id }).then(reloadCurrent, function (e) { toast(e.message); }); });
        }
        return r;
      })));
      var t = v.test;
      out.push(group('Voice', [
        row('Talker voice', '', choice((v.voices || []).map(function (x) { return [x.id || x, x.label || x.id || x]; }), v.voice, function (x) { return rpc('voiceProvider.set', { voice: x }); })),
        row('Test', t ? (t.ok ? 'Works' : 'Failed') + (t.latencyMs ? ' · ' + t.latencyMs + ' ms' : '') + (t.detail ? ' · ' + t.detail : '') : 'Speaks a line and hears it back.',
          button('Test voice', function () { return rpc('voiceProvider.test', { provider: v.provider }).then(reloadCurrent); }))
      ]));
      return out;
    },
    approvals: function (d) {
      var rules = d.rules || [];
      return group('Rules', rules.length ? rules.map(function (r) {
        return row((r.title || r.pattern || r.id) + '', r.description || r.scope || '', pill(r.decision || r.action || ''));
      }) : [row('No approval rules yet.', '', null)]);
    },
    connectors: function (d) {
      var list = d.connectors || [];
      var WORDS = { ready: 'Ready', off: 'Off', untested: 'Untested', error: 'Error', needs_secret: 'Needs a key', no_device: 'Phone offline', installing: 'Installing' };
      var out = [h('div', { class: 'actions' }, button('Reload tools', reloadTools))];
      out.push(group('', list.length ? list.map(function (c) {
        var tools = typeof c.tools === 'number' ? c.tools : (c.tools || []).length;
        var explain = [c.summary, plural(tools, 'tool'), c.error].filter(Boolean).join(' · ');
        var state = c.needsSignin ? button('Sign in…', function () { return signIn(c); }) : pill(WORDS[c.state] || c.state || '', c.state === 'ready' ? 'ok' : c.state === 'error' ? 'bad' : '');
        return row(c.name || c.id, explain, h('span', { class: 'actions' }, state, toggle(c.enabled !== false, function (on) {
          return rpc('connector.setEnabled', { id: c.id, enabled: on }).then(reloadCurrent);
        })));
      }) : [row('No connectors yet. Add them from your iPhone or ask Zelk.', '', null)]));
      if (d.error) out.push(note(d.error));
      out.push(note('Secrets are kept in ' + (d.store || 'the keychain') + '. Adding a connector or a key happens on your iPhone.'));
      return out;
    },
    network: function (d) {
      var n = d.net || {}, settings = d.settings || {};
      var autoCode = !!(settings.egress && settings.egress.autoCode);
      var rules = (n.rules || []).slice().sort(function (a, b) { return (Date.parse(b.at) || 0) - (Date.parse(a.at) || 0); }).slice(0, 40);
      var DEC = { allow: 'Allow', ask: 'Ask', block: 'Block' };
      return [
        heading("The Linux box's network", [pill(n.enforced ? 'Enforced' : 'Not enforced', n.enforced ? 'ok' : 'warn'), pill(n.proxy ? 'Proxy running' : 'Proxy stopped')]),
        group('Coding', [row('Safe auto mode for coding tools', 'Claude Code and Codex reach package registries and docs without asking; anything else still asks.',
          toggle(autoCode, function (on) { return setSettings({ egress: { autoCode: on } }); }))]),
        group('Sites (' + (n.rules || []).length + ')', rules.length ? rules.map(function (r) {
          return row(r.domain, [r.source, r.scope && r.scope !== '*' ? r.scope : null, ago(r.at)].filter(Boolean).join(' · '), pill(DEC[r.decision] || r.decision || ''));
        }) : [row('No sites yet.', '', null)]),
        group('Recent connections', (n.recent || []).slice(0, 12).map(function (c) {
          return row(c.domain + ':' + c.port, [c.who, c.reason, ago(c.at)].filter(Boolean).join(' · '), pill(c.allowed ? 'Allowed' : 'Blocked', c.allowed ? 'ok' : 'bad'));
        }))
      ];
    },
    usage: function (d) {
      var days = d.days || [];
      var max = Math.max(0.01, Math.max.apply(null, days.map(function (x) { return x.spend || 0; }).concat([0])));
      var bars = h('div', { class: 'bars' }, days.map(function (x, i) {
        return h('span', { class: i === days.length - 1 ? 'today' : '', title: x.day + ': ' + money(x.spend), style: 'height:' + Math.max(2, (x.spend || 0) / max * 100) + '%' });
      }));
      var kinds = d.byKind || [];
      var total = kinds.reduce(function (a, k) { return a + (k.spend || 0); }, 0) || 1;
      var cap = d.cap || {};
      var out = [
        group('', [row('Today', '', h('span', {}, money(d.today))), row('This week', '', h('span', {}, money(d.week))), row('This month', '', h('span', {}, money(d.month)))]),
        group('Last 30 days', [bars]),
        group('This month by kind', kinds.length ? kinds.map(function (k) {
          var name = String(k.kind || '');
          return row(name.charAt(0).toUpperCase() + name.slice(1), '', h('span', { class: 'actions' }, h('span', { class: 'share' }, h('span', { style: 'width:' + Math.round((k.spend || 0) / total * 100) + '%' })), money(k.spend)));
        }) : [row('Nothing spent this month.', '', null)]),
        d.top && d.top.length ? group('Top conversations', d.top.slice(0, 6).map(function (c) {
          return row(c.title || (c.kind === 'main' ? 'Main chat' : c.kind || ''), '', h('span', {}, money(c.spend)));
        })) : null,
        group('Daily cap', [cap.perDay ? row(money(cap.perDay) + ' a day', money(cap.today) + ' today' + (cap.paused ? ' · paused until it resets' : ''), null) : row('Off', 'Set a cap on your iPhone.', null)])
      ];
      if (d.voiceMinutes) out.push(note(Math.round(d.voiceMinutes) + ' voice minutes this month.'));
      return out;
    },
    updates: function (d) {
      var STATES = {
        idle: d.available ? 'Zelk ' + d.available + ' is available' : 'Zelk is up to date', checking: 'Checking…', downloading: 'Downloading…',
        ready: 'Zelk ' + (d.available || '') + ' is ready', applying: 'Installing…', failed: 'The last check failed', unsupported: "This install doesn't update itself"
      };
      var out = [heading('Zelk ' + (d.current || ''), [pill(STATES[d.state] || d.state || ''), button('Check now', function () {
        return rpc('host.update.check').then(function (r) { if (r) { S.data.updates = r; renderPane(); } });
      })])];
      if (d.waitingOn && d.waitingOn.length) out.push(note('Waiting on: ' + d.waitingOn.join(', ')));
      if (d.error) out.push(note(d.error));
      out.push(group('Install', [
        row('Updates', '', choice([['auto', 'Install automatically'], ['ask', 'Ask me first'], ['off', 'Off']], d.mode, function (v) { return rpc('host.update.setMode', { mode: v }); })),
        row('When', 'Updates wait for Zelk to be idle either way.', choice([['any', 'Any time'], ['quiet', 'Only in quiet hours']], d.window, function (v) { return rpc('host.update.setMode', { window: v }); })),
        row('Channel', '', choice([['stable', 'Stable'], ['beta', 'Beta']], d.channel, function (v) { return rpc('host.update.setMode', { channel: v }); }))
      ]));
      out.push(note('Last checked ' + ago(d.lastChecked) + '.' + (d.rolledBackFrom ? ' Rolled back from ' + d.rolledBackFrom + '.' : '')));
      if (d.notes) out.push(group("What's new in " + (d.available || d.current || ''), [h('div', { class: 'notes' }, d.notes)]));
      return out;
    },
    phone: function (d) {
      var dev = d.device || {}, ph = d.phone;
      var STATES = { ready: 'Ready', locked: 'Locked', offline: 'Offline', restarting: 'Restarting' };
      var yes = function (v) { return h('span', {}, v ? 'Yes' : 'No'); };
      var out = [heading("Zelk's phone", [pill(dev.serial || 'Android'), pill(STATES[dev.state] || dev.state || '', dev.state === 'ready' ? 'ok' : 'warn')])];
      if (dev.error) out.push(note(dev.error));
      out.push(group('Status', [
        row('Screen', '', h('span', {}, dev.width && dev.height ? dev.width + '×' + dev.height + ' · ' + dev.density + ' dpi' : '—')),
        row('In front', '', h('span', {}, dev.foreground || '—')),
        row('Root', '', yes(dev.root)), row('Linux (chroot)', '', yes(dev.linux)),
        row('Zelk agent on the phone', '', yes(dev.agent)), row('Chrome DevTools', '', yes(dev.devtools))
      ]));
      if (ph && ph.number) {
        out.push(group('Phone number', [row(ph.number, ph.account ? 'Twilio · ' + ph.account : 'Set up in Zelk setup', pill(ph.restartPending ? 'Restart pending' : 'Receiving'))]));
      }
      out.push(group('Restart', [row('Restart the phone', 'Any task in progress stops. The phone is back in about a minute.', button('Restart…', function () {
        if (!root.confirm("Restart Zelk's phone? Any turn in progress stops.")) return null;
        return rpc('device.reboot', { confirm: true }).then(function () { toast('Restarting the phone…'); });
      }))]));
      return out;
    },
    messages: function (d) {
      var STATES = { off: 'Off', starting: 'Starting', missing_helper: 'Zelk Messages not installed', needs_access: 'Needs Full Disk Access', ready: 'Ready', error: 'Error' };
      var out = [heading('iMessage on this Mac', [pill(d.enabled ? 'On' : 'Off'), pill(STATES[d.state] || d.state || '', d.state === 'ready' ? 'ok' : d.state === 'error' ? 'bad' : '')])];
      if (d.detail) out.push(note(d.detail));
      out.push(group('Status', [
        row('Reads', 'How far back Zelk can read', h('span', {}, plural(Number(d.days) || 0, 'day'))),
        row('Contacts', '', h('span', {}, d.contacts === undefined ? '—' : String(d.contacts))),
        row('Helper', '', h('span', {}, d.helper === undefined ? '—' : String(d.helper)))
      ]));
      out.push(note('Turn iMessage on or off, and choose who Zelk may text, in Zelk setup or on your iPhone.'));
      return out;
    },
    quiet: function (s) {
      var pro = s.proactive || {}, q = pro.quietHours || {};
      var time = function (value, key) {
        var f = h('input', { type: 'time', disabled: !q.enabled || !S.connected });
        f.value = value || '';
        f.addEventListener('change', function () {
          var patch = { proactive: { quietHours: {} } };
          patch.proactive.quietHours[key] = f.value;
          setSettings(patch, true).catch(function (e) { toast(e.message); });
        });
        return f;
      };
      return [
        group('', [
          row('Quiet hours', 'No scheduled check-ins or heartbeat updates in this window. Approvals and questions still reach you.',
            toggle(q.enabled, function (on) { return setSettings({ proactive: { quietHours: { enabled: on } } }, true); })),
          row('From', '', time(q.start, 'start')), row('Until', '', time(q.end, 'end'))
        ]),
        group('Proactive', [
          row('Watch my calendar', 'Zelk can prepare for what is coming up.', toggle(pro.calendarWatch, function (on) { return setSettings({ proactive: { calendarWatch: on } }); })),
          row('Wake on notifications', "The phone's notifications can start a request (by your rules).", toggle(pro.notificationWakes, function (on) { return setSettings({ proactive: { notificationWakes: on } }); }))
        ])
      ];
    },
    privacy: function (s) {
      var on = !(s.privacy && s.privacy.usageCounts === false);
      return [
        group('', [row('Share anonymous usage counts', 'Helps us know how many people use Zelk. Your Mac’s update check includes a random install ID, the Zelk and macOS versions, and whether an iPhone is paired. No account, name, messages or IP address is kept.',
          toggle(on, function (v) { return setSettings({ privacy: { usageCounts: v } }, true); }))]),
        h('div', { class: 'note' }, 'Off: the update check sends nothing extra. The iPhone app has its own switch. ', h('a', { href: PRIVACY_URL }, 'What’s sent and kept'))
      ];
    },
    appearance: function (a) {
      var LABELS = { system: 'Match the system', light: 'Light', dark: 'Dark' };
      var Theme = root.ZelkTheme;
      var control;
      if (!Theme) control = h('span', { class: 'plain-value' }, LABELS[a.mode] || a.mode || '');
      else {
        control = h('select', { class: 'mode-choice' }, Theme.MODES.map(function (m) { return h('option', { value: m }, LABELS[m] || m); }));
        control.value = a.mode || 'system';
        control.addEventListener('change', function () {
          var want = control.value;
          var set = transport && transport.setAppearance ? transport.setAppearance({ theme: a.theme || 'mono', mode: want }) : Promise.resolve({ theme: 'mono', mode: want });
          set.then(function (applied) {
            S.data.appearance = Theme.apply(applied || { mode: want });
            renderPane();
          }, function (e) { control.value = a.mode; toast(e.message); });
        });
      }
      return [
        group('Mode', [row('Light or dark', 'Match the system follows your Mac. Light is white; dark is true black.', control)]),
        note('Zelk and the iPhone app share one look, black and white. The Mac menu bar offers the same choice.')
      ];
    },
    about: function (d) {
      var app = d.app || null, upd = d.update || {}, clients = (d.clients && d.clients.clients) || [];
      return [
        heading('Zelk for Mac', [h('span', { class: 'srow-explain' }, app && app.version ? 'Version ' + app.version : 'Zelk')]),
        group('Versions', [
          row('Zelk.app', '', h('span', {}, app && app.version ? app.version : '—')),
          row('Host', '', h('span', {}, upd.checkout ? 'A checkout' : 'Installed')),
          row('Protocol', '', h('span', {}, S.protocol === null || S.protocol === undefined ? '—' : String(S.protocol)))
        ]),
        group('Paired devices', clients.length ? clients.map(function (c) {
          return row(c.name || '', (c.platform || '') + ' · seen ' + ago(c.seen), null);
        }) : [row('No paired devices.', '', null)])
      ];
    }
  };

  function signIn(c) {
    return rpc('connector.login', { id: c.id }).then(function (r) {
      if (r && r.url) return transport.openUrl(r.url);
      toast((r && r.prompt) || 'Finish signing in on your iPhone');
    });
  }
  function reloadTools() {
    var tries = [['connector.reload', {}], ['mcp.reload', {}], ['mcp.list', { refresh: true }]];
    var attempt = function (i) {
      return rpc(tries[i][0], tries[i][1]).catch(function (e) {
        if (B.unsupported(e) && i + 1 < tries.length) return attempt(i + 1);
        throw e;
      });
    };
    return attempt(0).then(function () { return load('connectors', true); }).then(function () { toast('Tools reloaded'); });
  }

  // The menu bar or another window changed the appearance: follow it.
  doc.addEventListener('zelk-theme', function (e) {
    var a = e.detail || {};
    var mine = S.data.appearance;
    if (!mine || mine.mode !== a.mode || mine.theme !== a.theme) {
      S.data.appearance = { theme: a.theme, mode: a.mode };
      if (S.current === 'appearance') renderPane();
    }
  });
  doc.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    e.preventDefault();
    if (transport && transport.openUrl) transport.openUrl(a.getAttribute('href')).catch(function (err) { toast(err.message); });
  });
  doc.addEventListener('keydown', function (e) {
    if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'w') { e.preventDefault(); if (transport && transport.hide) transport.hide().catch(noop); }
  });

  root.ZelkSettings = { S: S, select: select };
  render();
  B.watchReports(transport, function () { return 'settings:' + (S.current || ''); });
  connect();
})(typeof window !== 'undefined' ? window : globalThis);
