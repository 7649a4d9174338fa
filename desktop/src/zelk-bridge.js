// The pages' link to the agent: a transport over the app's webview commands
// and events, request/answer matching over bridge frames, and small
// page utilities (element builder, toast, text report).
(function (root) {
  'use strict';

  function toError(e) {
    if (e instanceof Error) return e;
    if (e && typeof e === 'object' && typeof e.message === 'string') return Object.assign(new Error(e.message), e.code !== undefined ? { code: e.code } : {});
    return new Error(typeof e === 'string' ? e : String(e));
  }

  function native(options) {
    var api = root.__ZELK__;
    if (!api) return null;
    options = options || {};
    var gen = 0;
    var onFrame = null;
    var early = [];

    function invoke(command, args) {
      return Promise.resolve().then(function () { return api.invoke(command, args || {}); }).catch(function (e) { throw toError(e); });
    }
    function quietly(command, args) {
      return invoke(command, args).catch(function () { return null; });
    }
    function deliver(payload) {
      if (!payload || typeof payload !== 'object' || typeof payload.gen !== 'number') return;
      if (payload.gen === gen && gen > 0 && onFrame) onFrame(payload.frame);
      else if (payload.gen > gen) early.push(payload);
    }

    api.listen('chat-frame', function (e) { deliver(e && e.payload); });
    if (typeof options.onShown === 'function') {
      api.listen('chat-shown', function (e) { options.onShown(e ? e.payload : null); });
    }

    return {
      connect: function (handler) {
        onFrame = handler;
        return invoke('chat_connect').then(function (g) {
          gen = g;
          var waiting = early;
          early = [];
          waiting.forEach(function (p) { if (p.gen === gen && onFrame) onFrame(p.frame); });
          return g;
        });
      },
      send: function (frame) { return invoke('chat_send', { gen: gen, frame: frame }); },
      openUrl: function (url) { return invoke('open_url', { url: url }); },
      hide: function () { return invoke('hide_window'); },
      openSettings: function () { return invoke('open_settings'); },
      appInfo: function () { return invoke('app_info'); },
      report: function (screen, text) { return quietly('ui_report', { screen: screen, text: text }); },
      appearance: function () { return invoke('appearance_get'); },
      setAppearance: function (a) {
        a = a || {};
        return invoke('appearance_set', { theme: a.theme === undefined ? null : a.theme, mode: a.mode === undefined ? null : a.mode });
      },
      handed: {
        take: function () { return invoke('files_take'); },
        onHanded: function (fn) { api.listen('files-handed', function () { fn(); }); },
        hash: function (path) { return invoke('file_hash', { path: path }); },
        chunk: function (path, offset, length) { return invoke('file_chunk', { path: path, offset: offset, length: length }); },
        forget: function (path) { return quietly('file_forget', { path: path }); }
      },
      saver: {
        begin: function (name, size) { return invoke('download_begin', { name: name, size: size }); },
        append: function (id, data) { return invoke('download_append', { id: id, data: data }); },
        finish: function (id) { return invoke('download_finish', { id: id }); },
        abort: function (id) { return quietly('download_abort', { id: id }); },
        open: function (path) { return invoke('path_open', { path: path }); },
        reveal: function (path) { return invoke('path_reveal', { path: path }); }
      }
    };
  }

  // A development transport for a plain browser: the page's fragment names a
  // loopback relay ("#bridge=http://127.0.0.1:PORT").
  function http() {
    if (root.__ZELK__ || !root.location) return null;
    var hash = String(root.location.hash || '').replace(/^#/, '');
    var base = null;
    hash.split('&').forEach(function (kv) {
      var i = kv.indexOf('=');
      if (i > 0 && kv.slice(0, i) === 'bridge') base = decodeURIComponent(kv.slice(i + 1));
    });
    if (!base || !/^http:\/\/(127\.0\.0\.1|localhost):\d{1,5}$/.test(base)) return null;
    var sid = null;
    var stream = null;
    return {
      connect: function (handler) {
        if (stream) stream.close();
        sid = null;
        stream = new root.EventSource(base + '/events');
        stream.addEventListener('session', function (e) { sid = e.data; });
        stream.onmessage = function (e) {
          var frame;
          try { frame = JSON.parse(e.data); } catch (err) { return; }
          handler(frame);
        };
        stream.onerror = function () {
          if (stream) stream.close();
          stream = null;
          sid = null;
          handler({ t: 'closed', msg: "Zelk isn't running" });
        };
        return Promise.resolve(0);
      },
      send: function (frame) {
        if (!sid) return Promise.reject(new Error('not connected'));
        return root.fetch(base + '/send?sid=' + encodeURIComponent(sid), { method: 'POST', body: JSON.stringify(frame) })
          .then(function (r) { if (!r.ok) throw new Error('not connected'); });
      },
      openUrl: function (url) { root.open(url, '_blank'); return Promise.resolve(); },
      hide: function () { return Promise.resolve(); },
      openSettings: function () { return Promise.resolve(); },
      appInfo: function () { return Promise.resolve({ version: 'browser' }); }
    };
  }

  function client(transport, handlers) {
    handlers = handlers || {};
    var counter = 0;
    var pending = new Map();

    function onFrame(frame) {
      if (!frame || typeof frame !== 'object') return;
      switch (frame.t) {
        case 'res': {
          var p = pending.get(frame.id);
          if (!p) return;
          pending.delete(frame.id);
          if (frame.ok === true) p.resolve(frame.body);
          else {
            var err = frame.err && typeof frame.err === 'object' ? frame.err : null;
            var e = new Error(err && err.msg ? String(err.msg) : 'request failed');
            if (err && err.code !== undefined) e.code = err.code;
            p.reject(e);
          }
          return;
        }
        case 'evt':
          if (handlers.onEvent) handlers.onEvent(frame);
          return;
        case 'ready':
          if (handlers.onReady) handlers.onReady(frame);
          return;
        case 'closed': {
          var all = Array.from(pending.values());
          pending.clear();
          all.forEach(function (q) { q.reject(new Error('not connected')); });
          if (handlers.onClosed) handlers.onClosed(frame.msg);
          return;
        }
        default:
      }
    }

    return {
      rpc: function (op, body) {
        var id = 'q' + (++counter);
        return new Promise(function (resolve, reject) {
          pending.set(id, { resolve: resolve, reject: reject });
          Promise.resolve()
            .then(function () { return transport.send({ id: id, op: op, body: body || {} }); })
            .catch(function (e) {
              if (pending.delete(id)) reject(toError(e));
            });
        });
      },
      connect: function () {
        return Promise.resolve()
          .then(function () { return transport.connect(onFrame); })
          .catch(function (e) { if (handlers.onClosed) handlers.onClosed(toError(e).message); });
      }
    };
  }

  function unsupported(e) {
    if (!e) return false;
    if (e.code === 'not_supported' || e.code === 'unknown_op') return true;
    return e.code === 'bad_request' && String(e.message || '').indexOf('unknown op') >= 0;
  }

  function h(tag, attrs) {
    var el = root.document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === null || v === undefined || v === false) return;
      if (k === 'class') el.className = v;
      else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'html') el.innerHTML = v;
      else el.setAttribute(k, v === true ? '' : String(v));
    });
    (function add(list) {
      list.forEach(function (c) {
        if (c === null || c === undefined || c === false) return;
        if (Array.isArray(c)) add(c);
        else if (c instanceof root.Node) el.appendChild(c);
        else el.appendChild(root.document.createTextNode(String(c)));
      });
    })(Array.prototype.slice.call(arguments, 2));
    return el;
  }

  var toastTimer = null;
  function toast(message) {
    var doc = root.document;
    var el = doc.getElementById('toast');
    if (!el) {
      el = doc.createElement('div');
      el.id = 'toast';
      el.className = 'toast';
      el.setAttribute('role', 'status');
      doc.body.appendChild(el);
    }
    el.textContent = String(message);
    el.classList.add('is-shown');
    el.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('is-shown'); el.hidden = true; toastTimer = null; }, 3200);
  }

  function watchReports(transport, screen) {
    if (!transport || typeof transport.report !== 'function') return;
    var doc = root.document;
    var timer = null;
    function send() {
      timer = null;
      var r = doc.documentElement;
      var text = '[theme=' + (r.getAttribute('data-theme') || '?') + ' mode=' + (r.getAttribute('data-mode') || '?') + '] ' + (doc.body ? doc.body.innerText : '');
      Promise.resolve(transport.report(screen(), text)).catch(function () {});
    }
    function arm() { if (timer) clearTimeout(timer); timer = setTimeout(send, 500); }
    new root.MutationObserver(arm).observe(doc, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-theme', 'data-mode'] });
    arm();
  }

  // The reconnect rule of both windows: while the host is down the next try comes after 1, 2, 4,
  // 8, then every 10 s; after a working bridge drops, after 600 ms. `state` holds connected, error
  // and retryMs; `redraw` shows the change.
  function reconnector(state, getClient, redraw) {
    var timer = null;
    function connect() {
      timer = null;
      var c = getClient();
      if (!c) { closed("Zelk isn't running"); return; }
      c.connect();
    }
    function closed(msg) {
      var wasConnected = state.connected;
      state.connected = false;
      state.error = msg || 'disconnected';
      redraw();
      var delay = wasConnected ? 600 : state.retryMs;
      state.retryMs = Math.min(10000, state.retryMs * 2);
      if (timer) clearTimeout(timer);
      timer = setTimeout(connect, delay);
    }
    return { connect: connect, closed: closed };
  }

  root.ZelkBridge = {
    watchReports: watchReports,
    reconnector: reconnector,
    native: root.__ZELK__ ? native : null,
    http: root.__ZELK__ ? null : http,
    client: client,
    unsupported: unsupported,
    h: h,
    toast: toast
  };
})(typeof window !== 'undefined' ? window : globalThis);
