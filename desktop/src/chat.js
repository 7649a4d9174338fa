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
    s = s.replace(/\[([^\]]+)\]\((https:\/\/(?:[^\s&)]|&amp;)+)\)/g, function (_, label, url) {
      return keep('<a href="' + url + '" rel="noopener noreferrer">' + label + '</a>');
    });
    s = s.replace(/(^|[\s(])(https:\/\/(?:[^\s&]|&amp;)+)/g, function (_, before, url) {
      var parts = trimUrl(url);
      if (parts[0] === 'https://') return before + url;
      return before + keep('<a href="' + parts[0] + '" rel="noopener noreferrer">' + parts[0] + '</a>') + parts[1];
    });
    s = s.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
    return s.replace(/\u0000(\d+)\u0000/g, function (_, i) { return kept[Number(i)]; });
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
  //@@PAGE@@
})(typeof window !== 'undefined' ? window : globalThis);
