// Face badges for the pages: each badge is a canvas drawn by the face kit.
// All badges share one animation-frame loop that runs only while some badge
// is in the document, the document is visible and reduced motion is off.
(function (root) {
  'use strict';
  var doc = root.document;
  var kit = root.ZelkFaceKit;
  var faces = new Set();
  var subscribed = new Set();
  var rafId = null;
  var pointer = null;

  function reducedMotion() {
    try { return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches); } catch (e) { return false; }
  }

  function tintOf() {
    try { return root.getComputedStyle(doc.documentElement).getPropertyValue('--face-tint').trim() || 'grayscale(1)'; } catch (e) { return 'grayscale(1)'; }
  }

  function loop(ms) {
    rafId = null;
    var now = ms / 1000;
    subscribed.forEach(function (f) {
      if (!f.el.isConnected) { subscribed.delete(f); return; }
      f.frame(now);
    });
    if (subscribed.size) rafId = root.requestAnimationFrame(loop);
  }

  function resubscribe() {
    var motion = !reducedMotion();
    var visible = doc.visibilityState !== 'hidden';
    faces.forEach(function (f) {
      if (!f.el.isConnected) { subscribed.delete(f); faces.delete(f); return; }
      var resized = f.resize();
      if (motion && visible) subscribed.add(f);
      else {
        subscribed.delete(f);
        if (!motion && (resized || !f.drawnStill())) f.still();
      }
    });
    if (subscribed.size && rafId === null) rafId = root.requestAnimationFrame(loop);
    if (!subscribed.size && rafId !== null) { root.cancelAnimationFrame(rafId); rafId = null; }
  }

  function blankBadge(options) {
    var el = doc.createElement('span');
    el.className = 'zface-badge' + (options.interactive ? ' is-interactive' : '') + (options.className ? ' ' + options.className : '');
    if (options.label) { el.setAttribute('role', 'img'); el.setAttribute('aria-label', options.label); }
    else el.setAttribute('aria-hidden', 'true');
    var canvas = doc.createElement('canvas');
    canvas.className = 'zface-screen';
    el.appendChild(canvas);
    return { el: el, canvas: canvas };
  }

  function badge(options) {
    options = options || {};
    var expression = options.expression || 'neutral';
    var parts = blankBadge(options);
    var el = parts.el, canvas = parts.canvas;
    if (!kit) {
      return { el: el, set: function () {}, attached: function () {} };
    }
    canvas.style.filter = tintOf();
    var animator = new kit.FaceAnimator((Math.random() * 4294967296) >>> 0);
    var renderer = new kit.FaceRenderer(canvas);
    var reaction = null; // {expression, until}
    var gaze = kit.CENTER;
    var lastExpression = null;

    var face = {
      el: el,
      resize: function () {
        var rect = el.getBoundingClientRect();
        var dpr = Math.min(2, root.devicePixelRatio || 1);
        var w = Math.max(1, Math.round(rect.width * dpr)), h = Math.max(1, Math.round(rect.height * dpr));
        var changed = canvas.width !== w || canvas.height !== h;
        if (canvas.width !== w) canvas.width = w;
        if (canvas.height !== h) canvas.height = h;
        return changed;
      },
      drawnStill: function () { return lastExpression === expression; },
      options: function () {
        var h = canvas.height / Math.min(2, root.devicePixelRatio || 1);
        return Object.assign({}, kit.SCREEN_OPTIONS, { cornerRadius: 0, scanLines: h > 32, flickerScale: Math.min(1, h / 120) });
      },
      frame: function (now) {
        if (reaction && now >= reaction.until) reaction = null;
        var current = reaction ? reaction.expression : expression;
        if (reaction && reaction.until === Infinity) reaction.until = now + reaction.span;
        var f = animator.step(now, current, { gaze: options.interactive ? gaze : kit.CENTER });
        renderer.draw(f, face.options());
      },
      still: function () {
        renderer.draw(kit.stillFrame(expression, expression === 'done' ? 0.8 : 0), face.options());
        lastExpression = expression;
      }
    };
    faces.add(face);

    function react(name, span, blink) {
      if (reducedMotion()) return;
      reaction = { expression: name, until: Infinity, span: span };
      if (blink) animator.blink();
    }
    if (options.interactive) {
      el.addEventListener('pointerenter', function () { react('wink', 1.1, false); });
      el.addEventListener('pointerdown', function () { react('happy', 1.4, true); });
      face.onPointer = function (x, y) {
        var rect = el.getBoundingClientRect();
        var cx = rect.left + rect.width / 2, cy = rect.top + rect.height / 2;
        gaze = { x: (x - cx) / (root.innerWidth / 2 || 1), y: (y - cy) / (root.innerHeight / 2 || 1) };
      };
    }

    return {
      el: el,
      set: function (next, opts) {
        if (next) expression = next;
        el.classList.toggle('is-amber', !!(opts && opts.amber));
        if (reducedMotion() && el.isConnected && expression !== lastExpression) { face.resize(); face.still(); }
      },
      attached: function () {
        faces.add(face);
        resubscribe();
      }
    };
  }

  if (doc) {
    doc.addEventListener('visibilitychange', resubscribe);
    root.addEventListener('resize', resubscribe);
    root.addEventListener('pointermove', function (ev) {
      pointer = ev;
      faces.forEach(function (f) { if (f.onPointer) f.onPointer(pointer.clientX, pointer.clientY); });
    });
    doc.addEventListener('zelk-theme', function () {
      var tint = tintOf();
      faces.forEach(function (f) { f.el.querySelector('canvas').style.filter = tint; });
    });
    try {
      var mq = root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)');
      if (mq && mq.addEventListener) mq.addEventListener('change', resubscribe);
    } catch (e) { /* no media queries */ }
  }

  root.ZelkFace = { available: !!kit, badge: badge };
})(typeof window !== 'undefined' ? window : globalThis);
