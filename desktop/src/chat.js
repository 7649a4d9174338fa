// The chat page: conversations, the open conversation's timeline, pending
// prompts and the composer. The timeline builder and the turn texts at the
// top are pure, so they also load without a page.
(function (root) {
  'use strict';
  var Fold = root.ZelkFold;
  // ---- Timeline and turn texts: pure, no page or bridge ----

  function parseTime(v) {
    if (v === null || v === undefined) return null;
    var t = typeof v === 'number' ? v : Date.parse(v);
    return isFinite(t) ? t : null;
  }

  function build(events) {
    var items = [];
    var current = null;
    var setAside = [];

    function newTurn(seq, at, wake) {
      var t = { type: 'turn', seq: seq, parts: [], finished: false, stop: null, ms: null, at: at, wake: wake === undefined ? null : wake };
      items.push(t);
      return t;
    }
    function ensure(ev) { if (!current) current = newTurn(ev.seq, null, null); return current; }
    function lastPart() { return current && current.parts.length ? current.parts[current.parts.length - 1] : null; }
    function findPart(k, id) {
      for (var i = 0; i < items.length; i++) {
        if (items[i].type !== 'turn') continue;
        var parts = items[i].parts;
        for (var j = 0; j < parts.length; j++) if (parts[j].k === k && parts[j].id === id) return parts[j];
      }
      return null;
    }
    function notice(id, level, text) {
      var n = { id: id, level: level, text: text };
      if (current) current.parts.push(Object.assign({ k: 'notice' }, n));
      else items.push(Object.assign({ type: 'notice' }, n));
    }

    (events || []).forEach(function (ev) {
      var b = ev.body && typeof ev.body === 'object' ? ev.body : {};
      var p;
      switch (ev.kind) {
        case 'msg.user':
          current = null; setAside = [];
          items.push({ type: 'user', seq: ev.seq, text: b.text || '', via: b.via || null, client: b.client || null, files: Array.isArray(b.files) ? b.files : [] });
          break;
        case 'file.shared':
          p = { id: 'fs' + ev.seq, file: b.file, caption: b.caption === undefined ? null : b.caption };
          if (current) current.parts.push(Object.assign({ k: 'file' }, p));
          else items.push(Object.assign({ type: 'file' }, p));
          break;
        case 'turn.started':
          setAside = [];
          current = newTurn(ev.seq, parseTime(b.at), b.wake);
          break;
        case 'thinking.summary':
          ensure(ev);
          p = lastPart();
          if (p && p.k === 'thinking') p.summaries.push(b.summary || b.text || '');
          else current.parts.push({ k: 'thinking', id: 'th' + ev.seq, summaries: [b.summary || b.text || ''] });
          break;
        case 'text.delta':
          ensure(ev);
          p = lastPart();
          var delta = b.delta !== undefined ? b.delta : (b.text || '');
          if (p && p.k === 'text' && !p.done) p.text += delta;
          else current.parts.push({ k: 'text', id: 'tx' + ev.seq, text: delta, done: false, phase: null });
          break;
        case 'text.done':
          if (b.proactive) { items.push({ type: 'update', seq: ev.seq, text: b.text || '', at: parseTime(b.at) }); break; }
          ensure(ev);
          p = lastPart();
          if (p && p.k === 'text' && !p.done) { p.text = b.text || ''; p.done = true; p.phase = b.phase || null; }
          else current.parts.push({ k: 'text', id: 'tx' + ev.seq, text: b.text || '', done: true, phase: b.phase || null });
          break;
        case 'voice.transcript':
          if (!b.final) break;
          if (b.role === 'user') {
            current = null; setAside = [];
            items.push({ type: 'user', seq: ev.seq, text: b.text || '', via: 'voice', client: b.client || null, files: [] });
          } else {
            ensure(ev).parts.push({ k: 'text', id: 'vx' + ev.seq, text: b.text || '', done: true, phase: b.phase || null });
          }
          break;
        case 'tool.started':
          ensure(ev).parts.push({ k: 'tool', id: b.call, call: b.call, title: b.title || b.tool || '', running: true, ok: null, summary: null, ms: null });
          break;
        case 'tool.finished':
          p = findPart('tool', b.call);
          if (p) { p.running = false; p.ok = b.ok === undefined ? null : !!b.ok; p.summary = b.summary === undefined ? null : b.summary; p.ms = b.ms === undefined ? null : b.ms; }
          break;
        case 'approval.requested':
          ensure(ev).parts.push({ k: 'approval', id: b.approval, approval: b.approval, req: b, decision: null, note: null, by: null });
          break;
        case 'approval.resolved':
          p = findPart('approval', b.approval);
          if (p) { p.decision = b.decision || null; p.note = b.note === undefined ? null : b.note; p.by = b.by === undefined ? null : b.by; }
          break;
        case 'ask.requested':
          ensure(ev).parts.push({ k: 'ask', id: b.ask, ask: b.ask, req: b, answer: null, expired: false, by: null });
          break;
        case 'ask.resolved':
          p = findPart('ask', b.ask);
          if (p) { p.answer = b.answer === undefined ? null : b.answer; p.expired = !!b.expired; p.by = b.by === undefined ? null : b.by; }
          break;
        case 'notice':
          notice('n' + ev.seq, b.level || 'info', b.text || '');
          break;
        case 'connector.signin':
          notice('si' + ev.seq, 'warn', (b.title || ('Sign in to ' + (b.name || ''))) + ': open the sign-in on your phone.');
          break;
        case 'takeover.summary': {
          var n = Array.isArray(b.steps) ? b.steps.length : 0;
          items.push({ type: 'notice', id: 'n' + ev.seq, level: 'info', text: 'You drove the phone (' + n + (n === 1 ? ' step).' : ' steps).') });
          break;
        }
        case 'task.updated': {
          for (var i = items.length - 1; i >= 0 && items[i].type === 'task'; i--) {
            if (items[i].task === b.task) { items.splice(i, 1); break; }
          }
          if (current) { setAside.push(current); current = null; }
          items.push(Object.assign({}, b, { type: 'task', seq: ev.seq }));
          break;
        }
        case 'turn.finished':
          if (current) { current.finished = true; current.stop = b.stop === undefined ? null : b.stop; current.ms = b.ms === undefined ? null : b.ms; }
          setAside.forEach(function (t) { t.finished = true; });
          setAside = [];
          current = null;
          break;
        default:
      }
    });
    return items;
  }

  function oneLine(text) {
    var lines = String(text || '').split(/\r?\n/);
    var line = '';
    for (var i = 0; i < lines.length; i++) if (lines[i].trim()) { line = lines[i]; break; }
    return line.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/\*\*|__|`/g, '').trim();
  }

  var VERBS = { approve: 'Approved', always: 'Always allowed', deny: 'Denied', expired: 'Expired' };
  function approvalLine(part) {
    var req = part.req || {};
    return (VERBS[part.decision] || 'Waiting') + ': ' + oneLine(req.title);
  }

  function approvalsSummary(parts) {
    var ok = 0, denied = 0, expired = 0;
    parts.forEach(function (p) {
      if (p.decision === 'approve' || p.decision === 'always') ok++;
      else if (p.decision === 'deny') denied++;
      else if (p.decision === 'expired') expired++;
    });
    if (!denied && !expired) return 'Approved ' + ok + (ok === 1 ? ' request' : ' requests');
    return [[ok, 'Approved '], [denied, 'Denied '], [expired, 'Expired ']]
      .filter(function (x) { return x[0] > 0; }).map(function (x) { return x[1] + x[0]; }).join(' · ');
  }

  function elapsed(seconds) {
    var s = Math.max(0, Math.floor(Number(seconds) || 0));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
    return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
  }

  function status(steps, waiting) {
    if (waiting) return 'Waiting for you';
    if (!steps || !steps.length) return 'Working';
    var last = steps[steps.length - 1];
    switch (last.k) {
      case 'tool': return oneLine(last.title) + (last.running ? '…' : '');
      case 'thinking': return oneLine(last.summaries[last.summaries.length - 1]) || 'Thinking';
      case 'text': return oneLine(last.text);
      case 'approval': return approvalLine(last);
      default: return 'Working';
    }
  }

  function summary(n, ms, stop) {
    var count = n + (n === 1 ? ' step' : ' steps');
    var known = ms !== null && ms !== undefined;
    var lead = null;
    if (stop === 'interrupted') lead = known ? 'Stopped after ' + elapsed(ms / 1000) : 'Stopped';
    else if (stop === 'error' || stop === 'host_restart') lead = known ? 'Cut short after ' + elapsed(ms / 1000) : 'Cut short';
    else if (known) lead = 'Worked for ' + elapsed(ms / 1000);
    if (!lead) return count;
    if (n === 0) return lead;
    return lead + ' · ' + count;
  }

  function escapeHtml(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function trimUrl(url) {
    var m = /^(.*?)([.,;:!?)]*)$/.exec(url);
    return [m[1], m[2]];
  }

  function inline(raw) {
    var kept = [];
    var keep = function (html) { kept.push(html); return '\u0000' + (kept.length - 1) + '\u0000'; };
    var s = escapeHtml(raw);
    s = s.replace(/`([^`]+)`/g, function (_, code) { return keep('<code>' + code + '</code>'); });
    // Addresses never take a kept piece (\u0000), so no markup lands in an href.
    s = s.replace(/\[([^\]]+)\]\((https:\/\/(?:[^\s&)\u0000]|&amp;)+)\)/g, function (_, label, url) {
      return keep('<a href="' + url + '" rel="noopener noreferrer">' + label + '</a>');
    });
    s = s.replace(/(^|[\s(])(https:\/\/(?:[^\s&\u0000]|&amp;)+)/g, function (_, before, url) {
      var parts = trimUrl(url);
      if (parts[0] === 'https://') return before + url;
      return before + keep('<a href="' + parts[0] + '" rel="noopener noreferrer">' + parts[0] + '</a>') + parts[1];
    });
    s = s.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
    // A link label may hold kept code, so restore until none is left.
    var restore = function (t) { return t.replace(/\u0000(\d+)\u0000/g, function (_, i) { return restore(kept[Number(i)]); }); };
    return restore(s);
  }

  var LIST_LINE = /^\s*(?:[-*•]|\d+\.)\s+/;
  function md(text) {
    var src = String(text || '').replace(/\u0000/g, '').replace(/\r\n?/g, '\n');
    var pieces = src.split('```');
    var out = [];
    pieces.forEach(function (piece, i) {
      if (i % 2 === 1) {
        var nl = piece.indexOf('\n');
        var first = nl >= 0 ? piece.slice(0, nl) : piece;
        var body = piece;
        if (nl >= 0 && (/^[A-Za-z0-9_-]+$/.test(first) || first.trim() === '')) body = piece.slice(nl + 1);
        out.push('<pre><code>' + escapeHtml(body.replace(/\n$/, '')) + '</code></pre>');
        return;
      }
      piece.split(/\n{2,}/).forEach(function (para) {
        var lines = para.split('\n').filter(function (l) { return l.trim() !== ''; });
        if (!lines.length) return;
        if (lines.every(function (l) { return LIST_LINE.test(l); })) {
          var tag = /^\s*\d+\./.test(lines[0]) ? 'ol' : 'ul';
          out.push('<' + tag + '>' + lines.map(function (l) { return '<li>' + inline(l.replace(LIST_LINE, '')) + '</li>'; }).join('') + '</' + tag + '>');
        } else {
          out.push('<p>' + lines.map(inline).join('<br>') + '</p>');
        }
      });
    });
    return out.join('');
  }

  var ZelkChat = {
    build: build, layout: Fold && Fold.layout, status: status, summary: summary, md: md,
    elapsed: elapsed, approvalLine: approvalLine, approvalsSummary: approvalsSummary, oneLine: oneLine
  };
  root.ZelkChat = ZelkChat;
  if (!root.document || !root.document.getElementById('log')) return;
  // ---- The page ----
  var B = root.ZelkBridge, Z = root.ZelkFiles, doc = root.document, h = B.h, toast = B.toast;
  var $ = function (id) { return doc.getElementById(id); };
  var el = {
    face: $('face'), dot: $('dot'), convs: $('convs'), newTask: $('new-task'), dropHint: $('drop-hint'),
    title: $('title'), subtitle: $('subtitle'), taskAction: $('task-action'), mode: $('mode'), banner: $('banner'),
    log: $('log'), stack: $('stack'), tray: $('tray'), attach: $('attach'), picker: $('picker'), input: $('input'),
    stop: $('stop'), send: $('send'), composer: $('composer')
  };
  var noop = function () {};

  var S = {
    connected: false, everConnected: false, error: null, retryMs: 1000,
    convs: [], current: null, historyOpen: false, thread: null,
    drafts: {}, trays: {}, notes: {}, scopes: {}, expanded: new Set(), wantHanded: false,
    openSeq: 0, opening: null, sending: {}, taskBusy: false, stackKey: ''
  };
  ZelkChat.S = S;

  var transport = (B.native && B.native({ onShown: function () { el.input.focus(); } })) || (B.http && B.http()) || null;
  var client = transport ? B.client(transport, { onEvent: onEvent, onReady: onReady, onClosed: onClosed }) : null;
  var rpc = function (op, body) { return client ? client.rpc(op, body) : Promise.reject(new Error('not connected')); };
  var onlineWaiters = [];
  var waitOnline = function () { return S.connected ? Promise.resolve() : new Promise(function (r) { onlineWaiters.push(r); }); };

  // ---- Conversation records ----
  function find(conv) { for (var i = 0; i < S.convs.length; i++) if (S.convs[i].conv === conv) return S.convs[i]; return null; }
  function upsert(rec) {
    if (!rec || !rec.conv) return;
    for (var i = 0; i < S.convs.length; i++) if (S.convs[i].conv === rec.conv) { S.convs[i] = rec; return; }
    S.convs.push(rec);
  }
  function titleOf(c) { return c.kind === 'main' ? 'Main chat' : (c.title || c.brief || 'New task'); }
  function finished(c) { return c.status === 'done' || c.status === 'failed'; }
  function needsUser(c) { return c.status === 'waiting' || (!c.status && c.state === 'waiting'); }
  function phoneWaiting(c) { return !!c.phoneWait; }
  function detailOf(c) {
    if (needsUser(c) && c.needs) return c.needs.text || '';
    if (finished(c)) return c.summary || c.lastLine || c.brief || '';
    if (phoneWaiting(c)) return c.phoneWait.title ? 'Waiting for the phone · ' + c.phoneWait.title : 'Waiting for the phone';
    return c.lastLine || c.summary || c.brief || '';
  }
  function statusWord(c) {
    if (needsUser(c)) return { text: 'Needs you', cls: 'amber' };
    if (c.state === 'running' && !finished(c) && !phoneWaiting(c)) return { text: 'Working', cls: 'live' };
    var words = { working: 'Open', following: 'Following', done: 'Done', failed: 'Failed' };
    return words[c.status] ? { text: words[c.status], cls: c.status === 'failed' ? 'bad' : '' } : null;
  }
  function timeOf(v) { var t = parseTime(v); return t === null ? 0 : t; }
  function firstLine(t) { return String(t || '').split(/\r?\n/)[0]; }

  // ---- Connection ----
  var link = B.reconnector(S, function () { return client; }, function () { render(); });
  function connect() { link.connect(); }
  function onClosed(msg) { link.closed(msg); }
  async function onReady() {
    S.connected = true; S.everConnected = true; S.error = null; S.retryMs = 1000;
    var waiting = onlineWaiters; onlineWaiters = [];
    waiting.forEach(function (r) { r(); });
    render();
    try {
      var list = await rpc('conv.list', {});
      S.convs = (list && list.conversations) || [];
      render();
      var first = S.convs[0] ? S.convs[0].conv : null;
      var target = S.current || first;
      if (target) {
        try { await openConv(target); } catch (e) {
          if (e.code === 'not_found' && first && S.current !== first) await openConv(first);
          else throw e;
        }
      }
      if (S.historyOpen) loadArchived();
      rpc('client.state', { foreground: doc.hasFocus() }).catch(noop);
      if (S.wantHanded) takeHanded();
    } catch (e) {
      toast(e.message);
    }
  }
  function loadArchived() {
    rpc('conv.list', { archived: true }).then(function (r) {
      ((r && r.conversations) || []).forEach(function (c) { if (finished(c) && !find(c.conv)) S.convs.push(c); });
      renderSidebar();
    }, function (e) { toast(e.message); });
  }

  // ---- Opening a conversation ----
  async function openConv(conv) {
    var n = ++S.openSeq;
    S.opening = conv;
    var ans = await rpc('conv.open', { conv: conv, tail: 20 });
    if (n !== S.openSeq) {
      if (conv !== S.current && conv !== S.opening) rpc('conv.close', { conv: conv }).catch(noop);
      return false;
    }
    S.opening = null;
    var prev = S.current;
    if (prev && prev !== conv) rpc('conv.close', { conv: prev }).catch(noop);
    S.current = conv;
    var rec = ans && ans.conv;
    if (rec && (rec.status === 'done' || rec.archived)) S.historyOpen = true;
    var hist = (ans && ans.history) || { events: [], from: 0, more: false };
    S.thread = { conv: conv, events: (hist.events || []).slice(), from: hist.from || 0, more: !!hist.more, approvals: new Map(), asks: new Map() };
    var pending = (ans && ans.pending) || {};
    (pending.approvals || []).forEach(function (a) { S.thread.approvals.set(a.approval, a); });
    (pending.asks || []).forEach(function (a) { S.thread.asks.set(a.ask, a); });
    upsert(rec);
    S.stackKey = null;
    render();
    el.input.value = S.drafts[conv] || '';
    grow();
    renderTray();
    el.log.scrollTop = el.log.scrollHeight;
    if (S.wantHanded && S.connected) takeHanded();
    return true;
  }

  async function loadEarlier() {
    var t = S.thread;
    if (!t) return;
    var before = t.events.length ? t.events[0].seq : t.from + 1;
    var ans = await rpc('conv.history', { conv: t.conv, before: before, tail: 20 }).catch(function (e) { toast(e.message); return null; });
    if (!ans || S.thread !== t) return;
    var kept = new Set(t.events.map(function (e) { return e.seq; }));
    var older = (ans.events || []).filter(function (e) { return !kept.has(e.seq); });
    t.events = older.concat(t.events);
    t.more = !!ans.more;
    var fromBottom = el.log.scrollHeight - el.log.scrollTop;
    renderLog();
    el.log.scrollTop = el.log.scrollHeight - fromBottom;
  }

  // ---- Events ----
  var frameQueued = false;
  function onEvent(frame) {
    var body = frame.body || {};
    if (frame.kind === 'conv.updated') {
      var before = find(body.conv);
      upsert(body);
      if (S.thread && body.conv === S.thread.conv && body.status === 'done' && (!before || before.status !== 'done')) S.historyOpen = true;
      renderSidebar();
      if (S.thread && body.conv === S.thread.conv) renderHeader();
      refreshTaskCards(body.conv);
      return;
    }
    var t = S.thread;
    if (!t || frame.conv !== t.conv) return;
    var last = t.events[t.events.length - 1];
    if (last && !(frame.seq > last.seq)) return;
    t.events.push({ seq: frame.seq, kind: frame.kind, body: body });
    if (frame.kind === 'approval.requested') t.approvals.set(body.approval, body);
    else if (frame.kind === 'approval.resolved') { t.approvals.delete(body.approval); delete S.scopes[body.approval]; }
    else if (frame.kind === 'ask.requested') t.asks.set(body.ask, body);
    else if (frame.kind === 'ask.resolved') t.asks.delete(body.ask);
    if (!frameQueued) {
      frameQueued = true;
      root.requestAnimationFrame(function () { frameQueued = false; renderLog(); renderStack(); renderHeader(); });
    }
  }

  // ---- Rendering ----
  var faceBadge = null;
  if (root.ZelkFace && root.ZelkFace.available) {
    faceBadge = root.ZelkFace.badge({ expression: 'offline', interactive: true, label: 'Zelk' });
    el.face.textContent = '';
    el.face.appendChild(faceBadge.el);
    faceBadge.attached();
  }

  function render() { renderSidebar(); renderHeader(); renderBanner(); renderLog(); renderStack(); renderComposer(); }

  function convButton(c, withWord) {
    var word = withWord ? statusWord(c) : null;
    return h('button', {
      type: 'button', class: 'conv' + (c.conv === S.current ? ' is-current' : '') + (needsUser(c) && !c.archived ? ' is-needs' : ''),
      'data-conv': c.conv, onclick: function () { openConv(c.conv).catch(function (e) { toast(e.message); }); }
    },
    h('span', { class: 'conv-title' }, titleOf(c)),
    word ? h('span', { class: 'word ' + word.cls }, word.cls === 'live' ? h('span', { class: 'pulse' }) : null, word.text) : null,
    h('span', { class: 'conv-detail' }, firstLine(detailOf(c))));
  }

  function renderSidebar() {
    var list = el.convs;
    list.textContent = '';
    var mains = S.convs.filter(function (c) { return c.kind === 'main' && !c.archived; });
    mains.forEach(function (c) { list.appendChild(convButton(c, false)); });
    var tasks = S.convs.filter(function (c) { return c.kind !== 'main' && (!c.archived || finished(c)); });
    var needs = tasks.filter(function (c) { return needsUser(c) && !finished(c); })
      .sort(function (a, b) { return timeOf((a.needs && a.needs.since) || a.statusSince) - timeOf((b.needs && b.needs.since) || b.statusSince); });
    var failed = tasks.filter(function (c) { return c.status === 'failed' && !c.archived; })
      .sort(function (a, b) { return timeOf(b.statusSince || b.updated) - timeOf(a.statusSince || a.updated); });
    var active = tasks.filter(function (c) { return !finished(c) && needs.indexOf(c) < 0; })
      .sort(function (a, b) { return timeOf(b.updated) - timeOf(a.updated); });
    [['Needs you', needs], ["Didn't finish", failed], ['Active tasks', active]].forEach(function (g) {
      if (!g[1].length) return;
      list.appendChild(h('div', { class: 'group-label' }, g[0]));
      g[1].forEach(function (c) { list.appendChild(convButton(c, true)); });
    });
    if (S.convs.length) {
      list.appendChild(h('button', {
        type: 'button', class: 'finished-toggle', 'aria-expanded': S.historyOpen ? 'true' : 'false',
        onclick: function () { S.historyOpen = !S.historyOpen; renderSidebar(); if (S.historyOpen && S.connected) loadArchived(); }
      }, 'Finished ' + (S.historyOpen ? '▾' : '▸')));
      if (S.historyOpen) {
        var done = S.convs.filter(function (c) { return c.kind !== 'main' && finished(c); })
          .sort(function (a, b) { return timeOf(b.statusSince || b.updated) - timeOf(a.statusSince || a.updated); });
        if (!done.length) list.appendChild(h('div', { class: 'empty-note' }, 'No finished tasks'));
        done.forEach(function (c) {
          var b = convButton(c, c.status === 'failed');
          list.appendChild(b);
        });
      }
    }
    el.dot.className = 'dot ' + (S.connected ? 'is-on' : 'is-off');
    el.dot.title = S.connected ? 'Connected to Zelk on this Mac' : (S.error || 'Connecting…');
    if (faceBadge) {
      var needing = S.convs.some(function (c) { return !c.archived && needsUser(c); });
      var running = S.convs.some(function (c) { return c.state === 'running'; });
      if (!S.connected) faceBadge.set('offline', { amber: false });
      else if (needing) faceBadge.set('waitingOnYou', { amber: true });
      else if (running) faceBadge.set('workingOnPhone', { amber: false });
      else faceBadge.set('neutral', { amber: false });
    }
  }

  function currentRec() { return S.thread ? find(S.thread.conv) : null; }
  function pendingCount() { return S.thread ? S.thread.approvals.size + S.thread.asks.size : 0; }
  function liveTurn() {
    if (!S.thread) return null;
    var items = build(S.thread.events);
    for (var i = items.length - 1; i >= 0; i--) if (items[i].type === 'turn') return i === items.length - 1 && !items[i].finished ? items[i] : null;
    return null;
  }

  function renderHeader() {
    var c = currentRec();
    el.title.textContent = c ? titleOf(c) : 'Zelk';
    var sub = '';
    if (c) {
      if (needsUser(c)) sub = 'Waiting for you';
      else if (finished(c)) sub = c.status === 'failed' ? "Didn't finish" : 'Done';
      else if (phoneWaiting(c)) sub = detailOf(c);
      else if (c.state === 'running') {
        var turn = liveTurn();
        sub = turn && turn.at ? 'Working · ' + elapsed((Date.now() - turn.at) / 1000) : 'Working';
      } else if (c.kind !== 'main') sub = firstLine(c.brief);
    }
    el.subtitle.textContent = sub;
    el.subtitle.classList.toggle('is-waiting', sub === 'Waiting for you');
    el.subtitle.classList.toggle('has-stack', pendingCount() > 0);
    var modeShown = !!c;
    el.mode.hidden = !modeShown;
    el.mode.previousElementSibling.hidden = !modeShown;
    el.mode.disabled = !S.connected;
    if (c && c.autonomy) el.mode.value = c.autonomy;
    var action = null;
    if (c && c.kind !== 'main' && !c.agent) {
      if (c.status === 'working' && c.state === 'idle') action = ['Mark done', 'done'];
      else if (finished(c)) action = ['Reopen', 'working'];
    }
    el.taskAction.hidden = !action;
    if (action) { el.taskAction.textContent = action[0]; el.taskAction.dataset.status = action[1]; }
    el.taskAction.disabled = !S.connected || S.taskBusy;
    el.stop.hidden = !(c && c.state && c.state !== 'idle');
  }

  function renderBanner() {
    var show = !S.connected && (S.everConnected || !!S.error);
    el.banner.hidden = !show;
    el.banner.textContent = '';
    if (!show) return;
    el.banner.appendChild(h('span', { class: 'spinner' }));
    el.banner.appendChild(doc.createTextNode(S.everConnected ? 'Reconnecting to Zelk…' : (S.error || "Zelk isn't running") + '. Trying again…'));
  }

  function nearEnd() { return el.log.scrollHeight - el.log.scrollTop - el.log.clientHeight <= 80; }

  function renderLog() {
    var stick = nearEnd();
    var log = el.log;
    log.textContent = '';
    if (!S.thread) {
      if (!S.connected) log.appendChild(h('div', { class: 'log-empty' }, 'Connecting to Zelk on this Mac…'));
      return;
    }
    if (S.thread.more) {
      log.appendChild(h('button', { type: 'button', class: 'btn load-earlier', onclick: loadEarlier }, 'Load earlier'));
    }
    var items = build(S.thread.events);
    if (!items.length) {
      var c = currentRec();
      log.appendChild(h('div', { class: 'log-empty' }, c && c.kind === 'task' ? 'Send a message to start this task.' : 'What would you like Zelk to do?'));
    }
    items.forEach(function (item, i) { log.appendChild(renderItem(item, i === items.length - 1)); });
    if (stick) log.scrollTop = log.scrollHeight;
  }

  function mdBlock(text, cls) { return h('div', { class: 'md ' + (cls || ''), html: md(text) }); }

  function renderItem(item, isLast) {
    switch (item.type) {
      case 'user':
        return h('div', { class: 'msg user' }, h('div', { class: 'speaker' }, 'You'), mdBlock(item.text),
          item.files.map(function (f) { return fileView(f, null); }));
      case 'file':
        return h('div', { class: 'msg shared' }, fileView(item.file, item.caption));
      case 'update':
        return h('div', { class: 'msg update' }, h('span', { class: 'tag' }, 'Update'), mdBlock(item.text));
      case 'notice':
        return h('div', { class: 'notice level-' + item.level }, firstLine(item.text));
      case 'task':
        return taskCard(item);
      case 'turn':
        return renderTurn(item, isLast);
    }
    return h('div');
  }

  function taskCard(item) {
    var live = find(item.task);
    var word, detail, amber = false;
    if (item.status === 'waiting') {
      var pendingNeed = live && needsUser(live) && live.needs && item.needs && live.needs.id === item.needs.id;
      if (pendingNeed) { word = 'Needs you'; amber = true; } else word = live ? 'Earlier request' : 'Request';
      detail = item.needs ? item.needs.text : detailOf(item);
    } else if (item.status === 'working' && live) {
      var w = statusWord(live);
      word = w ? w.text : ''; detail = detailOf(live);
    } else {
      var own = statusWord(item);
      word = own ? own.text : ''; detail = detailOf(item);
    }
    return h('button', {
      type: 'button', class: 'task-card' + (amber ? ' is-pending' : ''), 'data-task': item.task,
      onclick: function () { openConv(item.task).catch(function (e) { toast(e.message); }); }
    }, h('span', { class: 'conv-title' }, (live ? titleOf(live) : (item.title || 'New task'))),
    h('span', { class: 'word' + (amber ? ' amber' : '') }, word), h('span', { class: 'conv-detail' }, firstLine(detail)));
  }

  function refreshTaskCards(task) {
    if (!S.thread) return;
    var cards = el.log.querySelectorAll('.task-card');
    var needed = Array.prototype.some.call(cards, function (c) { return c.dataset.task === task; });
    if (!needed) return;
    var focused = doc.activeElement && doc.activeElement.classList && doc.activeElement.classList.contains('task-card') ? doc.activeElement.dataset.task : null;
    renderLog();
    if (focused) { var again = el.log.querySelector('.task-card[data-task="' + root.CSS.escape(focused) + '"]'); if (again) again.focus(); }
  }

  function renderTurn(item, isLast) {
    var c = currentRec();
    var live = isLast && !item.finished && !!c && c.state !== 'idle';
    var L = Fold.layout(item.parts, item.finished, item.stop);
    var speaks = L.outside.some(function (p) { return p.k === 'text' || p.k === 'file'; });
    var row = h('div', { class: 'turn' + (live ? ' is-live' : '') });
    if (speaks) row.appendChild(h('div', { class: 'speaker' }, 'Zelk'));
    if (L.steps.length || live) row.appendChild(bubble(item, L.steps, live));
    L.outside.forEach(function (p) { row.appendChild(outsidePart(p)); });
    return row;
  }

  function bubble(item, steps, live) {
    var key = 'turn-' + item.seq;
    var open = S.expanded.has(key);
    var head = h('button', { type: 'button', class: 'bubble-head', 'aria-expanded': open ? 'true' : 'false' });
    if (live) {
      head.appendChild(pendingCount() ? h('span', { class: 'dot amber' }) : h('span', { class: 'spinner' }));
      head.appendChild(h('span', { class: 'bubble-status' }, status(steps, pendingCount() > 0)));
      if (item.at) head.appendChild(h('span', { class: 'bubble-time', 'data-at': item.at }, elapsed((Date.now() - item.at) / 1000)));
    } else {
      var cut = item.stop && item.stop !== 'end_turn';
      head.appendChild(h('span', { class: 'dot ' + (cut ? 'cut' : 'done') }));
      head.appendChild(h('span', { class: 'bubble-status' }, summary(steps.length, item.ms, item.stop)));
    }
    if (steps.length) head.appendChild(h('span', { class: 'chevron' }, open ? '▾' : '▸'));
    head.addEventListener('click', function () {
      if (!steps.length) return;
      if (S.expanded.has(key)) S.expanded.delete(key); else S.expanded.add(key);
      renderLog();
    });
    var box = h('div', { class: 'bubble' }, head);
    if (open && steps.length) {
      var list = h('div', { class: 'steps' });
      var approvals = steps.filter(function (p) { return p.k === 'approval'; });
      var approvalsDone = false;
      steps.forEach(function (p) {
        if (p.k === 'approval' && approvals.length > 1) {
          if (!approvalsDone) { approvalsDone = true; list.appendChild(h('div', { class: 'step approval' }, approvalsSummary(approvals))); }
          return;
        }
        list.appendChild(stepRow(p));
      });
      box.appendChild(list);
    }
    return box;
  }

  function stepRow(p) {
    switch (p.k) {
      case 'tool':
        return h('div', { class: 'step tool' }, h('span', { class: 'mark' }, p.running ? '…' : (p.ok === false ? '✗' : '✓')),
          h('span', { class: 'step-title' }, firstLine(p.title)), p.summary ? h('span', { class: 'step-summary' }, p.summary) : null);
      case 'thinking':
        return h('div', { class: 'step thinking' }, p.summaries.map(function (s) { return h('div', {}, s); }));
      case 'text':
        return h('div', { class: 'step said' }, mdBlock(p.text));
      case 'approval':
        return h('div', { class: 'step approval' }, h('span', { class: 'mark' }, p.decision === 'approve' || p.decision === 'always' ? '✓' : '✗'),
          approvalLine(p), p.note ? h('div', { class: 'step-note' }, 'Note: ' + p.note) : null);
    }
    return h('div', { class: 'step' });
  }

  function outsidePart(p) {
    switch (p.k) {
      case 'text': return mdBlock(p.text, 'reply' + (p.done ? '' : ' streaming'));
      case 'notice': return h('div', { class: 'notice level-' + p.level }, firstLine(p.text));
      case 'file': return fileView(p.file, p.caption);
      case 'ask': {
        var q = p.req || {};
        return h('div', { class: 'asked' }, h('div', {}, (q.kind === 'handoff' ? 'Handed to you: ' : 'Asked: ') + oneLine(q.question)),
          h('div', { class: 'answer' }, p.expired ? 'No answer (expired)' : '→ ' + oneLine(p.answer)));
      }
    }
    return h('div');
  }

  // ---- Image cache: addresses kept by key, most recently used last ----
  var imageCache = new Map(), imageLoads = new Map(), imageBytes = 0, IMAGE_BUDGET = 16 * 1048576;
  function cacheImage(key, url) {
    if (url.length > IMAGE_BUDGET) return;
    if (imageCache.has(key)) { imageBytes -= imageCache.get(key).length; imageCache.delete(key); }
    while (imageBytes + url.length > IMAGE_BUDGET && imageCache.size) {
      var oldest = imageCache.keys().next().value;
      imageBytes -= imageCache.get(oldest).length;
      imageCache.delete(oldest);
    }
    imageCache.set(key, url);
    imageBytes += url.length;
  }
  function image(key, load) {
    if (imageCache.has(key)) { var u = imageCache.get(key); imageCache.delete(key); imageCache.set(key, u); return Promise.resolve(u); }
    if (imageLoads.has(key)) return imageLoads.get(key);
    var p = Promise.resolve().then(load).then(function (url) {
      imageLoads.delete(key);
      if (typeof url === 'string' && url) { cacheImage(key, url); return url; }
      return null;
    }, function () { imageLoads.delete(key); return null; });
    imageLoads.set(key, p);
    return p;
  }
  function media(id) { return image('media:' + id, function () { return rpc('media', { id: id }).then(function (r) { return r && r.url; }); }); }
  ZelkChat.image = image;

  function thumbnailOf(blob) {
    return new Promise(function (resolve) {
      var url = root.URL.createObjectURL(blob);
      var img = new root.Image();
      img.onload = function () {
        var scale = Math.min(1, 480 / Math.max(img.naturalWidth, img.naturalHeight, 1));
        var c = doc.createElement('canvas');
        c.width = Math.max(1, Math.round(img.naturalWidth * scale));
        c.height = Math.max(1, Math.round(img.naturalHeight * scale));
        c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
        root.URL.revokeObjectURL(url);
        try { resolve(c.toDataURL('image/png')); } catch (e) { resolve(null); }
      };
      img.onerror = function () { root.URL.revokeObjectURL(url); resolve(null); };
      img.src = url;
    });
  }

  function extOf(name) { var m = /\.([A-Za-z0-9]{1,5})$/.exec(String(name || '')); return m ? m[1] : 'file'; }

  function fileView(file, caption) {
    file = file || {};
    var box = h('div', { class: 'file-item' }, caption ? h('div', { class: 'caption' }, caption) : null);
    if (Z.isImage(file.mime)) {
      var scale = Math.min(1, 280 / (file.width || 280), 240 / (file.height || 240));
      var btn = h('button', { type: 'button', class: 'thumb', title: file.name || '' });
      if (file.width && file.height) {
        btn.style.width = (Math.round(file.width * scale) + 2) + 'px';
        btn.style.aspectRatio = file.width + ' / ' + file.height;
      }
      var loader = file.thumb ? media(file.thumb) : (file.size <= 8 * 1048576 ? image('file:' + file.id, function () {
        return Z.download({ rpc: rpc, file: file }).then(function (chunks) { return thumbnailOf(new root.Blob(chunks, { type: file.mime })); });
      }) : Promise.resolve(null));
      loader.then(function (url) { if (url) btn.appendChild(h('img', { src: url, alt: file.name || '' })); });
      btn.addEventListener('click', function () { openViewer(file, btn); });
      box.appendChild(btn);
      return box;
    }
    var meta = [Z.humanSize(file.size || 0)];
    if (file.pages) meta.push(file.pages + (file.pages === 1 ? ' page' : ' pages'));
    var row = h('div', { class: 'file-row' },
      h('span', { class: 'ext' }, extOf(file.name)),
      h('span', { class: 'file-name' }, file.name || ''),
      h('span', { class: 'file-meta' }, meta.join(' · ')));
    row.appendChild(h('button', { type: 'button', class: 'btn', onclick: function () { saveFile(file, 'open', row); } }, 'Open'));
    row.appendChild(h('button', { type: 'button', class: 'btn', title: 'Save to Downloads', onclick: function () { saveFile(file, 'save', row); } }, 'Save'));
    box.appendChild(row);
    return box;
  }

  function openViewer(file, returnTo) {
    var controller = new root.AbortController();
    var statusLine = h('div', { class: 'viewer-status' }, 'Loading image…');
    var img = h('img', { alt: file.name || '' });
    var zoom = h('button', { type: 'button', class: 'btn', disabled: true }, 'Actual size');
    var scrim;
    function close() {
      controller.abort();
      scrim.remove();
      (returnTo && returnTo.isConnected ? returnTo : el.input).focus();
    }
    var closeBtn = h('button', { type: 'button', class: 'btn', onclick: close }, 'Close');
    scrim = h('div', { class: 'viewer', role: 'dialog', 'aria-modal': 'true', 'aria-label': file.name || '' },
      h('div', { class: 'viewer-bar' }, h('span', { class: 'viewer-name' }, file.name || ''), statusLine, zoom,
        h('button', { type: 'button', class: 'btn', onclick: function () { saveFile(file, 'save', scrim); } }, 'Save'), closeBtn),
      h('div', { class: 'viewer-body' }, img));
    scrim.addEventListener('keydown', function (e) { if (e.key === 'Escape') close(); });
    doc.body.appendChild(scrim);
    closeBtn.focus();
    var thumbKey = file.thumb ? 'media:' + file.thumb : 'file:' + file.id;
    if (imageCache.has(thumbKey)) img.src = imageCache.get(thumbKey);
    Z.download({ rpc: rpc, file: file, signal: controller.signal }).then(function (chunks) {
      if (controller.signal.aborted) return;
      var url = root.URL.createObjectURL(new root.Blob(chunks, { type: file.mime }));
      img.onload = function () { statusLine.textContent = img.naturalWidth + ' × ' + img.naturalHeight + ' · ' + Z.humanSize(file.size); zoom.disabled = false; };
      img.onerror = function () { statusLine.textContent = 'Couldn’t display the original image.'; };
      img.src = url;
    }, function (e) {
      if (controller.signal.aborted) return;
      statusLine.textContent = e.code === 'not_found' ? 'The original is no longer on your Mac.' : 'Couldn’t display the original image.';
    });
    zoom.addEventListener('click', function () {
      var actual = scrim.classList.toggle('is-actual');
      zoom.textContent = actual ? 'Fit to window' : 'Actual size';
    });
  }

  function decodedLength(b64) {
    var s = String(b64 || '');
    var pad = s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0;
    return s.length / 4 * 3 - pad;
  }

  async function saveFile(file, action, busyEl) {
    if (busyEl) busyEl.classList.add('is-busy');
    try {
      if (!transport || !transport.saver) {
        var chunks = await Z.download({ rpc: rpc, file: file });
        var a = h('a', { href: root.URL.createObjectURL(new root.Blob(chunks, { type: file.mime || 'application/octet-stream' })), download: file.name || 'file' });
        a.click();
        return;
      }
      var saver = transport.saver;
      var id = await saver.begin(file.name, file.size);
      var offset = 0;
      try {
        for (;;) {
          var r = await rpc('file.read', { file: file.id, offset: offset, length: Z.LIMITS.chunkBytes });
          var data = (r && r.data) || '';
          if (data) await saver.append(id, data);
          offset += decodedLength(data);
          if (!data || r.eof) break;
        }
      } catch (e) {
        saver.abort(id);
        throw e;
      }
      var path = await saver.finish(id);
      if (action === 'open') await saver.open(path);
      else { await saver.reveal(path); toast('Saved ' + file.name + ' to Downloads'); }
    } catch (e) {
      if (e.code === 'not_found') toast(file.name + " isn't on Zelk anymore");
      else if (B.unsupported(e)) toast('This Zelk needs an update to send files');
      else toast(e.message);
    } finally {
      if (busyEl) busyEl.classList.remove('is-busy');
    }
  }

  // ---- Pending prompts ----
  var RISKS = { irreversible: "Can't be undone", communication: 'Sends a message', money: 'Spends money', credentials: 'Uses a password', instructions: "Changes Zelk's instructions", rollback: 'Rolls back' };

  function renderStack(force) {
    var t = S.thread;
    var approvals = t ? Array.from(t.approvals.values()) : [];
    var asks = t ? Array.from(t.asks.values()) : [];
    var key = approvals.map(function (a) { return 'a' + a.approval; }).concat(asks.map(function (a) { return 'k' + a.ask; })).join('|');
    if (!force && key === S.stackKey) return;
    S.stackKey = key;
    el.stack.textContent = '';
    var n = approvals.length + asks.length;
    if (n > 1) el.stack.appendChild(h('div', { class: 'stack-head' }, n + ' things need you'));
    approvals.forEach(function (a) { el.stack.appendChild(approvalCard(a)); });
    asks.forEach(function (q) { el.stack.appendChild(askCard(q)); });
    el.subtitle.classList.toggle('has-stack', n > 0);
  }
  ZelkChat.renderStack = function () { renderStack(true); };

  function approvalCard(req) {
    var id = req.approval;
    var offersAlways = !!req.alwaysLabel && !req.noAlways;
    var auto = req.autoMode && req.autoMode.label ? req.autoMode : null;
    var card = h('div', { class: 'card approval-card', 'data-approval': id });
    var note = h('textarea', { class: 'note', rows: 1, placeholder: 'Add a note for Zelk (optional): "shorter", "add the link too"…' });
    note.value = S.notes[id] || '';
    note.addEventListener('input', function () { S.notes[id] = note.value; note.style.height = 'auto'; note.style.height = note.scrollHeight + 'px'; });
    card.appendChild(h('div', { class: 'kicker' }, 'Approve?', (req.risk || []).map(function (r) { return h('span', { class: 'risk' }, RISKS[r] || r); })));
    card.appendChild(h('div', { class: 'card-title' }, req.title || ''));
    if (req.why) card.appendChild(h('div', { class: 'why' }, req.why));
    if (req.reason) card.appendChild(h('div', { class: 'reason' }, req.reason));
    if (req.domains && req.domains.length) card.appendChild(h('div', { class: 'domains' }, req.domains.map(function (d) { return h('code', {}, d); })));
    if (req.detail) card.appendChild(h('pre', { class: 'detail' }, req.detail));
    if (req.media && req.media.id) {
      var shot = h('button', { type: 'button', class: 'shot', title: 'The screen when Zelk asked' });
      media(req.media.id).then(function (url) {
        if (!url) { shot.remove(); return; }
        shot.appendChild(h('img', { src: url, alt: 'The phone screen when Zelk asked' }));
      });
      shot.addEventListener('click', function () { shot.classList.toggle('is-large'); });
      card.appendChild(shot);
    }
    card.appendChild(note);
    var scope = null;
    if (offersAlways || auto) {
      scope = h('select', { class: 'scope' },
        h('option', { value: 'approve' }, req.tool === 'linux_egress' ? 'Allow these sites' : 'This action only'),
        offersAlways ? h('option', { value: 'always' }, req.alwaysLabel) : null,
        auto ? h('option', { value: 'auto' }, 'Auto for ' + auto.label) : null);
      scope.value = S.scopes[id] || 'approve';
      scope.addEventListener('change', function () { S.scopes[id] = scope.value; });
      card.appendChild(scope);
    }
    var deny = h('button', { type: 'button', class: 'btn' }, 'Deny');
    var approve = h('button', { type: 'button', class: 'btn primary', title: 'Approve (Ctrl+Return)' }, req.domains && req.domains.length ? 'Allow these sites' : 'Approve');
    function answer(approving) {
      var chosen = scope ? scope.value : 'approve';
      var body = { approval: id, decision: approving ? (chosen === 'always' ? 'always' : 'approve') : 'deny' };
      if (approving && chosen === 'auto') body.auto = true;
      var text = note.value.trim();
      if (text) body.note = text;
      card.classList.add('is-busy');
      deny.disabled = approve.disabled = true;
      rpc('approval.respond', body).then(function () { delete S.notes[id]; }, function (e) {
        card.classList.remove('is-busy');
        deny.disabled = approve.disabled = false;
        toast(e.code === 'conflict' ? 'Already answered elsewhere' : e.message);
      });
    }
    deny.addEventListener('click', function () { answer(false); });
    approve.addEventListener('click', function () { answer(true); });
    note.addEventListener('keydown', function (e) { if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) { e.preventDefault(); answer(true); } });
    card.appendChild(h('div', { class: 'actions' }, deny, approve));
    return card;
  }

  function askCard(q) {
    var handoff = q.kind === 'handoff';
    var code = handoff && !!q.code;
    var card = h('div', { class: 'card ask-card', 'data-ask': q.ask });
    card.appendChild(h('div', { class: 'kicker' }, handoff ? (code ? 'Code needed' : 'Your turn') : 'Question'));
    card.appendChild(h('div', { class: 'card-title' }, q.question || ''));
    if (handoff && !code) card.appendChild(h('div', { class: 'why' }, 'Do this on your phone, then mark it done here.'));
    var input = h('input', { type: 'text', class: 'answer-input', placeholder: code ? 'The code' : handoff ? 'A note for Zelk (optional)' : 'Your answer', autocomplete: code ? 'one-time-code' : 'off' });
    var buttons = [];
    function send(answerText) {
      var body, op;
      if (handoff && !(code && answerText)) { op = 'handoff.done'; body = { ask: q.ask }; if (answerText) body.note = answerText; }
      else { op = 'ask.respond'; body = { ask: q.ask, answer: answerText }; }
      card.classList.add('is-busy');
      buttons.forEach(function (b) { b.disabled = true; });
      rpc(op, body).catch(function (e) {
        card.classList.remove('is-busy');
        buttons.forEach(function (b) { b.disabled = false; });
        toast(e.message);
      });
    }
    if (q.options && q.options.length) {
      card.appendChild(h('div', { class: 'options' }, q.options.map(function (o) {
        var b = h('button', { type: 'button', class: 'btn option', onclick: function () { send(String(o)); } }, String(o));
        buttons.push(b);
        return b;
      })));
    }
    var go = h('button', { type: 'button', class: 'btn primary', onclick: function () { send(input.value.trim()); } }, handoff && !code ? 'Done' : 'Send');
    buttons.push(go);
    input.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      var v = input.value.trim();
      if (v || handoff) send(v);
    });
    card.appendChild(h('div', { class: 'actions' }, input, go));
    return card;
  }

  // ---- Composer and attachments ----
  function tray() { return S.current ? (S.trays[S.current] = S.trays[S.current] || []) : []; }
  function grow() { el.input.style.height = 'auto'; el.input.style.height = Math.min(220, el.input.scrollHeight) + 'px'; }
  function renderComposer() {
    var conv = S.current;
    var items = tray().filter(function (a) { return !a.removed; });
    var sending = !!(conv && S.sending[conv]);
    el.send.disabled = !(S.connected && conv && (el.input.value.trim() || items.length) && !sending);
    el.send.textContent = sending ? 'Sending…' : 'Send';
  }

  var attachCounter = 0;
  function release(a) { if (a.source && a.source.done) { var d = a.source.done; a.source.done = null; d(); } }

  function attachSources(sources) {
    var conv = S.current;
    if (!conv) { sources.forEach(function (s) { if (s.done) s.done(); }); return; }
    var list = tray();
    sources.forEach(function (source) {
      var live = list.filter(function (a) { return !a.removed; });
      var refusal = Z.refuse(source) || (live.length >= Z.LIMITS.maxPerMessage ? 'Up to 10 files per message' : null);
      if (refusal) { toast(refusal); if (source.done) source.done(); return; }
      var a = { key: 'a' + (++attachCounter), source: source, name: source.name, size: source.size, mime: source.mime, progress: 0, phase: 'hashing', file: null, error: null, removed: false, preview: null, submitted: false };
      list.push(a);
      if (source.preview && source.size <= 15 * 1048576) thumbnailOf(source.preview).then(function (u) { a.preview = u; renderTray(); });
      a.done = Z.upload({
        rpc: rpc, conv: conv, source: source, waitOnline: waitOnline, cancelled: function () { return a.removed; },
        onProgress: function (phase, f) { a.phase = phase; a.progress = f; renderTray(); }
      }).then(function (file) {
        a.file = file; a.phase = 'done'; a.progress = 1;
        if (!a.preview && file && file.thumb) media(file.thumb).then(function (u) { a.preview = u; renderTray(); });
        renderTray();
      }, function (e) {
        if (a.removed) return;
        a.phase = 'error';
        a.error = B.unsupported(e) ? 'This Zelk needs an update to take files' : Z.transient(e) ? "Couldn't upload: remove it and try again" : e.message;
        renderTray();
      });
    });
    renderTray();
  }
  function attachFiles(files) { attachSources(Array.prototype.map.call(files, Z.blobSource)); }

  function handedSource(item) {
    var path = item.path;
    var hd = transport.handed;
    var mime = Z.mimeOf(item.name);
    return {
      name: item.name, size: item.size, mime: mime, preview: null,
      sha256: function () { return hd.hash(path); },
      read: function (offset, length) { return hd.chunk(path, offset, length).then(Z.fromBase64); },
      done: function () { hd.forget(path); }
    };
  }

  function takeHanded() {
    if (!transport || !transport.handed) return;
    if (!S.current) { S.wantHanded = true; return; }
    S.wantHanded = false;
    transport.handed.take().catch(function () { return []; }).then(function (list) {
      if (list && list.length) attachSources(list.map(handedSource));
    });
  }

  function renderTray() {
    var conv = S.current;
    var sending = !!(conv && S.sending[conv]);
    el.tray.textContent = '';
    tray().forEach(function (a) {
      if (a.removed) return;
      var line = sending && a.submitted ? 'Sending…' : a.error ? a.error : a.phase === 'done' ? Z.humanSize(a.size) : a.phase === 'hashing' ? 'Preparing…' : 'Uploading ' + Math.round(a.progress * 100) + '%';
      var chip = h('div', { class: 'chip' + (a.error ? ' is-error' : '') },
        a.preview ? h('img', { src: a.preview, alt: '' }) : h('span', { class: 'ext' }, extOf(a.name)),
        h('span', { class: 'chip-name' }, a.name),
        h('span', { class: 'chip-line' }, line),
        h('button', { type: 'button', class: 'chip-remove', title: 'Remove', disabled: sending, onclick: function () { a.removed = true; release(a); renderTray(); } }, '×'),
        a.phase === 'hashing' || a.phase === 'uploading' ? h('span', { class: 'bar', style: 'width:' + Math.round(a.progress * 100) + '%' }) : null);
      el.tray.appendChild(chip);
    });
    renderComposer();
  }

  async function sendMessage() {
    var conv = S.current;
    if (!conv || S.sending[conv] || !S.connected) return;
    var text = el.input.value;
    var draftAtStart = text;
    var items = tray().filter(function (a) { return !a.removed; });
    if (!text.trim() && !items.length) return;
    S.sending[conv] = true;
    items.forEach(function (a) { a.submitted = true; });
    renderTray();
    try {
      await Promise.all(items.map(function (a) { return a.done; }));
      var kept = items.filter(function (a) { return !a.removed; });
      if (kept.some(function (a) { return !a.file; })) { toast("Remove the files that didn't upload first"); return; }
      if (!text.trim() && !kept.length) return;
      var body = { conv: conv, text: text.trim() };
      if (kept.length) body.attachments = kept.map(function (a) { return { file: a.file.id }; });
      var ans;
      try { ans = await rpc('msg.send', body); } catch (e) {
        toast(kept.length && B.unsupported(e) ? 'This Zelk needs an update to take files' : e.message);
        return;
      }
      S.trays[conv] = (S.trays[conv] || []).filter(function (a) { return kept.indexOf(a) < 0; });
      kept.forEach(release);
      if ((S.drafts[conv] || '') === draftAtStart) S.drafts[conv] = '';
      if (S.current === conv && el.input.value === draftAtStart) { el.input.value = ''; grow(); }
      if (ans && ans.queued) toast(ans.steered ? 'Zelk will see this while it works' : 'Queued after the current task');
    } finally {
      items.forEach(function (a) { a.submitted = false; });
      delete S.sending[conv];
      renderTray();
    }
  }

  async function newTask() {
    if (!S.connected) return;
    try {
      var ans = await rpc('conv.create', {});
      upsert(ans.conv);
      await openConv(ans.conv.conv);
      el.input.focus();
    } catch (e) { toast(e.message); }
  }

  // ---- Wiring ----
  el.composer.addEventListener('submit', function (e) { e.preventDefault(); sendMessage(); });
  el.input.addEventListener('input', function () { if (S.current) S.drafts[S.current] = el.input.value; grow(); renderComposer(); });
  el.input.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !e.metaKey && !e.ctrlKey) { e.preventDefault(); sendMessage(); }
    else if (e.key === 'Escape' && !el.input.value && !el.stop.hidden) { e.preventDefault(); el.stop.click(); }
  });
  el.input.addEventListener('paste', function (e) {
    var files = e.clipboardData ? Array.prototype.slice.call(e.clipboardData.files || []) : [];
    if (files.length) { e.preventDefault(); attachFiles(files); }
  });
  el.stop.addEventListener('click', function () { if (S.current) rpc('turn.interrupt', { conv: S.current }).catch(function (e) { toast(e.message); }); });
  el.newTask.addEventListener('click', newTask);
  el.attach.addEventListener('click', function () { el.picker.click(); });
  el.picker.addEventListener('change', function () { var f = Array.prototype.slice.call(el.picker.files || []); el.picker.value = ''; attachFiles(f); });
  el.mode.addEventListener('change', function () {
    var c = currentRec();
    if (!c) return;
    rpc('conv.setAutonomy', { conv: c.conv, autonomy: el.mode.value }).then(function (r) { upsert(r && r.conv); renderHeader(); }, function (e) { toast(e.message); renderHeader(); });
  });
  el.taskAction.addEventListener('click', function () {
    var c = currentRec();
    if (!c) return;
    S.taskBusy = true; renderHeader();
    rpc('task.setStatus', { conv: c.conv, status: el.taskAction.dataset.status }).then(function (r) { upsert(r && r.conv); }, function (e) { toast(e.message); })
      .then(function () { S.taskBusy = false; render(); });
  });

  var dragDepth = 0;
  doc.addEventListener('dragenter', function (e) { if (Z.hasFiles(e.dataTransfer)) { dragDepth++; el.dropHint.hidden = false; } });
  doc.addEventListener('dragleave', function (e) { if (Z.hasFiles(e.dataTransfer)) { dragDepth = Math.max(0, dragDepth - 1); if (!dragDepth) el.dropHint.hidden = true; } });
  doc.addEventListener('dragover', function (e) { e.preventDefault(); });
  doc.addEventListener('drop', function (e) {
    e.preventDefault();
    dragDepth = 0; el.dropHint.hidden = true;
    if (!S.current) { toast('Open a chat first'); return; }
    var got = Z.fromDataTransfer(e.dataTransfer);
    if (got.skipped.length) toast("Folders can't be sent (" + got.skipped.join(', ') + '): send the files in them');
    if (got.files.length) attachFiles(got.files);
  });

  doc.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || a.hasAttribute('download')) return;
    e.preventDefault();
    if (transport && transport.openUrl) transport.openUrl(a.getAttribute('href')).catch(function (err) { toast(err.message); });
  });
  doc.addEventListener('keydown', function (e) {
    if (!(e.metaKey || e.ctrlKey)) return;
    var k = e.key.toLowerCase();
    if (k === 'n') { e.preventDefault(); newTask(); }
    else if (k === ',') { e.preventDefault(); if (transport && transport.openSettings) transport.openSettings().catch(noop); }
    else if (k === 'w') { e.preventDefault(); if (transport && transport.hide) transport.hide().catch(noop); }
  });
  root.addEventListener('focus', function () { if (S.connected) rpc('client.state', { foreground: true }).catch(noop); });
  root.addEventListener('blur', function () { if (S.connected) rpc('client.state', { foreground: false }).catch(noop); });
  if (root.ResizeObserver) {
    var stuck = true;
    el.log.addEventListener('scroll', function () { stuck = nearEnd(); });
    new root.ResizeObserver(function () { if (stuck) el.log.scrollTop = el.log.scrollHeight; }).observe(el.log);
    el.log.addEventListener('load', function () { if (stuck) el.log.scrollTop = el.log.scrollHeight; }, true);
  }
  setInterval(function () {
    var c = currentRec();
    if (!c || c.state !== 'running') return;
    renderHeader();
    Array.prototype.forEach.call(el.log.querySelectorAll('.bubble-time'), function (t) { t.textContent = elapsed((Date.now() - Number(t.dataset.at)) / 1000); });
  }, 1000);

  if (transport && transport.handed) {
    transport.handed.onHanded(function () { S.wantHanded = true; if (S.connected) takeHanded(); });
    S.wantHanded = true;
  }
  ZelkChat.attachFiles = attachFiles;
  ZelkChat.attachSources = attachSources;

  render();
  el.input.focus();
  B.watchReports(transport, function () { return 'chat'; });
  connect();
})(typeof window !== 'undefined' ? window : globalThis);
