// The face kit: 32 expressions as eye shapes, a spring animator that morphs
// between them with blinks, tics and breathing, and a canvas renderer of the
// glowing "display". Coordinates are face units: origin at the display's
// centre, one unit = min(height, 0.75 * width) pixels, y grows downwards.
(function (root) {
  'use strict';

  var FIELDS = ['x', 'y', 'w', 'h', 'corner', 'rotation', 'slantL', 'slantR', 'arc', 'stroke', 'brightness', 'glyphMix'];
  var CENTER = Object.freeze({ x: 0, y: 0 });
  var BLOOM = [63, 208, 255];
  var MAGENTA = [255, 79, 216];

  function eye(o) {
    var e = { x: 0, y: 0, w: 0.15, h: 0.3, corner: 1, rotation: 0, slantL: 0, slantR: 0, arc: 0, stroke: 0.06, brightness: 1, glyphMix: 0, glyph: null };
    for (var k in o) if (Object.prototype.hasOwnProperty.call(o, k)) e[k] = o[k];
    if (e.glyph && o.glyphMix === undefined) e.glyphMix = 1;
    return e;
  }
  function pillL(o) { return eye(Object.assign({ x: -0.17, y: -0.02, w: 0.15, h: 0.42 }, o || {})); }
  function pillR(o) { return eye(Object.assign({ x: 0.15, y: 0.075, w: 0.15, h: 0.25 }, o || {})); }
  function crescent(x, o) { return eye(Object.assign({ x: x, y: -0.02, w: 0.24, h: 0.17, arc: 1, stroke: 0.062 }, o || {})); }
  function dash(x, y, o) { return eye(Object.assign({ x: x, y: y, w: 0.17, h: 0.055 }, o || {})); }
  function dot(x, y, d, o) { return eye(Object.assign({ x: x, y: y, w: d, h: d }, o || {})); }
  function scaled(e, s) { e.w *= s; e.h *= s; return e; }

  function spec(eyes, extra) {
    var s = { eyes: eyes, accessory: null, progress: 0, glow: 1, flicker: 1, noise: 0, glitch: 0, idle: true, breathes: true, followsGaze: true, magenta: false };
    for (var k in extra || {}) s[k] = extra[k];
    return s;
  }

  // Each maker answers the face spec at time t (seconds within the expression) and audio level a.
  var MAKERS = {
    neutral: function () { return spec([pillL(), pillR()]); },
    blink: function () { return spec([eye({ x: -0.17, y: 0.02, w: 0.19, h: 0.065 }), eye({ x: 0.15, y: 0.02, w: 0.19, h: 0.065 })], { idle: false }); },
    happy: function () { return spec([crescent(-0.17), crescent(0.17)]); },
    veryHappy: function () { return spec([crescent(-0.17, { y: 0 }), crescent(0.17, { y: 0 })], { accessory: 'sparkles' }); },
    curious: function () { return spec([pillL({ y: -0.03 }), dot(0.13, 0.12, 0.13)], { accessory: 'question' }); },
    surprised: function () { return spec([dot(-0.17, -0.02, 0.3), dot(0.16, -0.02, 0.26)], { idle: false }); },
    skeptical: function () { return spec([pillL(), dash(0.15, 0.15, { h: 0.065 })]); },
    sad: function () {
      return spec([eye({ x: -0.17, y: 0.06, w: 0.17, h: 0.15, corner: 0.55, rotation: -0.62 }),
        eye({ x: 0.17, y: 0.06, w: 0.17, h: 0.15, corner: 0.55, rotation: 0.62 })], { glow: 0.7 });
    },
    embarrassed: function () { return spec([crescent(-0.17, { y: -0.05 }), crescent(0.17, { y: -0.05 })], { accessory: 'blush', magenta: true }); },
    determined: function () {
      return spec([eye({ x: -0.17, y: 0, w: 0.2, h: 0.22, corner: 0.3, slantR: 0.42 }),
        eye({ x: 0.17, y: 0, w: 0.2, h: 0.22, corner: 0.3, slantL: 0.42 })]);
    },
    wink: function () { return spec([pillL(), crescent(0.16, { y: 0.02, w: 0.22, h: 0.15 })]); },
    love: function () { return spec([eye({ x: -0.18, y: 0, w: 0.24, h: 0.21, glyph: 'heart' }), eye({ x: 0.18, y: 0, w: 0.24, h: 0.21, glyph: 'heart' })]); },
    listening: function (t, a) {
      a = Math.max(0, Math.min(1, a || 0));
      var f = function (e) { e.h *= 0.86 + 0.32 * a; e.w *= 1 + 0.1 * a; e.brightness = 0.82 + 0.18 * a; return e; };
      return spec([f(pillL()), f(pillR())]);
    },
    talking: function () { return spec([pillL({ w: 0.14, h: 0.3 }), pillR({ w: 0.14, h: 0.22 })], { accessory: 'waveform' }); },
    thinking: function () { return spec([pillL({ x: -0.2, y: -0.08 }), pillR({ x: 0.12, y: -0.04 })], { accessory: 'thinkingDots', followsGaze: false }); },
    workingOnPhone: function () {
      return spec([eye({ x: -0.12, y: 0.06, w: 0.15, h: 0.15, corner: 0.5, slantL: 0.25 }),
        eye({ x: 0.18, y: 0.08, w: 0.15, h: 0.15, corner: 0.5, slantL: 0.25 })], { accessory: 'scan', followsGaze: false });
    },
    loading: function (t) { return spec([eye({ x: 0.36 * Math.sin(2.4 * t), y: 0, w: 0.3, h: 0.12 }), eye({ x: 0.36 * Math.sin(2.4 * t), y: 0, w: 0.3, h: 0.12, brightness: 0 })], { idle: false, breathes: false, followsGaze: false }); },
    needsYou: function () { return spec([eye({ x: -0.14, y: -0.06, w: 0.15, h: 0.34 }), eye({ x: 0.14, y: -0.06, w: 0.15, h: 0.34 })]); },
    waitingOnYou: function (t) {
      var c = t % 4;
      var dy = c >= 1.6 && c < 2.8 ? 0.07 : 0;
      var h = c >= 3.72 ? 0.04 : 0.34;
      return spec([eye({ x: -0.14, y: -0.06 + dy, w: 0.15, h: h }), eye({ x: 0.14, y: -0.06 + dy, w: 0.15, h: h })], { idle: false });
    },
    watching: function (t) {
      var dx = 0.05 * Math.sin(0.55 * t), dy = 0.02 * Math.sin(0.37 * t);
      return spec([pillL({ x: -0.17 + dx, y: -0.02 + dy }), pillR({ x: 0.15 + dx, y: 0.075 + dy })]);
    },
    sleeping: function () { return spec([dash(-0.17, 0.1), dash(0.15, 0.1)], { accessory: 'zzz', glow: 0.4, idle: false, followsGaze: false }); },
    waking: function (t) {
      var s = t < 0.55 ? 0.7 : 1.12;
      var b = t < 0.55 ? (Math.floor(t * 20) % 2 ? 0.4 : 1) : 1;
      return spec([scaled(pillL({ brightness: b }), s), scaled(pillR({ brightness: b }), s)], { idle: false });
    },
    offline: function () {
      return spec([eye({ x: -0.17, y: 0, w: 0.16, h: 0.16, glyph: 'cross', brightness: 0.55 }), eye({ x: 0.17, y: 0, w: 0.16, h: 0.16, glyph: 'cross', brightness: 0.55 })],
        { noise: 1, glow: 0.55, idle: false, breathes: false, followsGaze: false });
    },
    takeover: function () { return spec([dot(-0.12, -0.2, 0.08), dot(0.12, -0.2, 0.08)], { accessory: 'wave', followsGaze: false }); },
    privacy: function () { return spec([dash(-0.17, -0.18), dash(0.15, -0.18)], { accessory: 'hands', idle: false, followsGaze: false }); },
    done: function (t) {
      // The eyes stay hidden while the check is drawn and come back as crescents
      // under the finished check, so the reduced-motion still at 0.8 s shows both.
      if (t < 0.6) {
        return spec([crescent(-0.17, { brightness: 0, w: 0.02, h: 0.02 }), crescent(0.17, { brightness: 0, w: 0.02, h: 0.02 })],
          { accessory: 'check', progress: Math.max(0, Math.min(1, (t - 0.1) / 0.5)), followsGaze: false });
      }
      if (t < 0.95) return spec([crescent(-0.17), crescent(0.17)], { accessory: 'check', progress: 1, followsGaze: false });
      return spec([crescent(-0.17), crescent(0.17)], { followsGaze: false });
    },
    dizzy: function () { return spec([eye({ x: -0.17, y: 0, w: 0.24, h: 0.24, glyph: 'spiral' }), eye({ x: 0.17, y: 0, w: 0.24, h: 0.24, glyph: 'spiral' })], { idle: false, followsGaze: false }); },
    glitch: function () { return spec([pillL(), pillR()], { glitch: 1, idle: false }); },
    hologramFlicker: function (t) { return spec([pillL(), pillR()], { tic: (t % 1.4) < 1 / 30 }); },
    lookingAround: function (t) {
      var spots = [[-0.08, -0.05], [0.08, -0.05], [0.08, 0.05], [-0.08, 0.05], [0, 0]];
      var p = spots[Math.floor(t / 1.1) % spots.length];
      return spec([pillL({ x: -0.17 + p[0], y: -0.02 + p[1], h: 0.2 }), pillR({ x: 0.15 + p[0], y: 0.075 + p[1] - 0.09, h: 0.2 })], { followsGaze: false });
    },
    proud: function () { return spec([crescent(-0.17, { y: 0.06 }), crescent(0.17, { y: 0.06 })], { accessory: 'star' }); },
    shrug: function () { return spec([pillL({ h: 0.3, rotation: -0.2 }), pillR({ h: 0.2, y: 0.02, rotation: 0.25 })]); }
  };
  var EXPRESSIONS = Object.keys(MAKERS);

  function makeSpec(expression, t, audio) {
    var maker = MAKERS[expression] || MAKERS.neutral;
    return maker(Math.max(0, t || 0), audio || 0);
  }

  function mulberry32(seed) {
    var a = seed >>> 0;
    return function () {
      a = (a + 0x6D2B79F5) >>> 0;
      var t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  function springStep(s, target, k, d, dt) {
    s.v += (k * (target - s.x) - d * s.v) * dt;
    s.x += s.v * dt;
  }

  function FaceAnimator(seed) {
    this.rand = mulberry32(seed === undefined ? (Math.random() * 4294967296) >>> 0 : seed);
    this.eyes = null;
    this.glow = { x: 1, v: 0 };
    this.lid = { x: 1, v: 0 };
    this.accessories = {};
    this.time = null;
    this.start = null;
    this.expression = null;
    this.exprStart = 0;
    this.nextBlink = 0;
    this.blinkUntil = -1;
    this.doubleAt = -1;
    this.nextTic = 0;
    this.ticUntil = -1;
    this.ticDir = 1;
    this.inTic = false;
  }

  FaceAnimator.prototype.blink = function () {
    if (this.time === null) return;
    this.blinkUntil = this.time + 0.075;
  };

  FaceAnimator.prototype.step = function (now, expression, options) {
    options = options || {};
    var first = this.time === null;
    if (first) {
      this.start = now;
      this.time = now;
      this.nextBlink = now + 1.5 + 3 * this.rand();
      this.nextTic = now + 20 + 20 * this.rand();
    }
    if (expression !== this.expression) {
      if (!first) this.nextBlink = Math.max(this.nextBlink, now + 1.2);
      this.expression = expression;
      this.exprStart = now;
    }
    var s = makeSpec(expression, now - this.exprStart, options.audio);
    var gaze = options.gaze || CENTER;
    var gx = Math.max(-1, Math.min(1, gaze.x || 0)), gy = Math.max(-1, Math.min(1, gaze.y || 0));
    var targets = s.eyes.map(function (e) {
      var t = Object.assign({}, e);
      if (s.followsGaze) { t.x += gx * 0.08; t.y += gy * 0.06; }
      return t;
    });

    // Blinks and tics only for idle expressions.
    var lidTarget = 1;
    if (s.idle) {
      if (now >= this.nextBlink) {
        this.blinkUntil = now + 0.075;
        if (this.rand() < 0.2) this.doubleAt = now + 0.24;
        this.nextBlink = now + 3 + 4 * this.rand();
      }
      if (this.doubleAt >= 0 && now >= this.doubleAt) { this.blinkUntil = now + 0.075; this.doubleAt = -1; }
      if (now >= this.nextTic) {
        this.ticUntil = now + 1 / 30;
        this.ticDir = this.rand() < 0.5 ? -1 : 1;
        this.nextTic = now + 20 + 20 * this.rand();
      }
    }
    if (now < this.blinkUntil) lidTarget = 0.15;
    if (s.tic && !this.inTic) this.ticDir = this.rand() < 0.5 ? -1 : 1;
    this.inTic = !!s.tic;
    var tic = (s.idle && now < this.ticUntil) || !!s.tic;

    if (first || !this.eyes) {
      this.eyes = targets.map(function (t) {
        var e = { glyph: t.glyph, v: {} };
        FIELDS.forEach(function (f) { e[f] = t[f]; e.v[f] = 0; });
        return e;
      });
      this.glow.x = s.glow;
      this.lid.x = 1;
      if (s.accessory) this.accessories[s.accessory] = { x: 1, v: 0, progress: s.progress };
    } else {
      var dtAll = Math.min(0.1, Math.max(0, now - this.time));
      var self = this;
      targets.forEach(function (t, i) {
        var e = self.eyes[i];
        if (t.glyph) e.glyph = t.glyph;
      });
      while (dtAll > 1e-9) {
        var dt = Math.min(dtAll, 1 / 240);
        dtAll -= dt;
        targets.forEach(function (t, i) {
          var e = self.eyes[i];
          FIELDS.forEach(function (f) {
            var target = f === 'glyphMix' ? (t.glyph ? 1 : 0) : t[f];
            var st = { x: e[f], v: e.v[f] };
            springStep(st, target, 210, 17, dt);
            e[f] = st.x; e.v[f] = st.v;
          });
        });
        springStep(self.glow, s.glow, 120, 22, dt);
        springStep(self.lid, lidTarget, 1300, 26, dt);
        self.lid.x = Math.max(0.1, Math.min(1.2, self.lid.x));
        if (s.accessory && !self.accessories[s.accessory]) self.accessories[s.accessory] = { x: 0, v: 0, progress: 0 };
        Object.keys(self.accessories).forEach(function (name) {
          springStep(self.accessories[name], name === s.accessory ? 1 : 0, 160, 25, dt);
        });
      }
      this.eyes.forEach(function (e, i) { if (e.glyphMix < 0.01 && !targets[i].glyph) e.glyph = null; });
      Object.keys(this.accessories).forEach(function (name) {
        if (name !== s.accessory && self.accessories[name].x < 0.01) delete self.accessories[name];
      });
      if (s.accessory) this.accessories[s.accessory].progress = s.progress;
    }
    this.time = now;

    var lid = this.lid.x;
    var breath = s.breathes ? 0.975 + 0.025 * Math.sin(2 * Math.PI * (now - this.start) / 3) : 1;
    var glow = this.glow.x * breath * s.flicker * (tic ? 0.45 : 1);
    var accs = this;
    return {
      eyes: this.eyes.map(function (e) {
        var o = { glyph: e.glyph };
        FIELDS.forEach(function (f) { o[f] = e[f]; });
        o.h *= lid;
        o.w *= 1 + (1 - lid) * 0.12;
        return o;
      }),
      accessories: Object.keys(this.accessories).map(function (n) { return { name: n, mix: accs.accessories[n].x, progress: accs.accessories[n].progress }; }),
      glow: glow,
      shift: tic ? 2 * this.ticDir : 0,
      noise: s.noise,
      glitch: s.glitch,
      magenta: s.magenta,
      t: now - this.start
    };
  };

  // One frame of an expression at time t, without springs.
  function stillFrame(expression, t) {
    var s = makeSpec(expression, t || 0, 0);
    return {
      eyes: s.eyes.map(function (e) { return Object.assign({}, e); }),
      accessories: s.accessory ? [{ name: s.accessory, mix: 1, progress: s.progress }] : [],
      glow: s.glow, shift: 0, noise: s.noise, glitch: s.glitch, magenta: s.magenta, t: t || 0
    };
  }

  var SCREEN_OPTIONS = Object.freeze({ scanLines: true, glass: true, vignette: true, bloom: true, cornerRadius: 0.1 });

  function FaceRenderer(canvas) { this.canvas = canvas; }

  function rgb(c, a) { return 'rgba(' + c[0] + ',' + c[1] + ',' + c[2] + ',' + a + ')'; }

  function shapePath(ctx, e, u) {
    var w = Math.max(0.001, e.w) * u, h = Math.max(0.001, e.h) * u;
    ctx.save();
    ctx.translate(e.x * u, e.y * u);
    ctx.rotate(e.rotation);
    ctx.beginPath();
    if (e.arc >= 0.5) {
      // Arch: a 28-segment upper half ellipse.
      for (var i = 0; i <= 28; i++) {
        var a = Math.PI + Math.PI * i / 28;
        var px = Math.cos(a) * w / 2, py = Math.sin(a) * h + h / 2;
        if (i === 0) ctx.moveTo(px, py); else ctx.lineTo(px, py);
      }
    } else {
      var r = Math.min(w, h) / 2 * Math.max(0, Math.min(1, e.corner));
      var tl = [-w / 2, -h / 2 + e.slantL * h], tr = [w / 2, -h / 2 + e.slantR * h];
      var br = [w / 2, h / 2], bl = [-w / 2, h / 2];
      ctx.moveTo((tl[0] + tr[0]) / 2, (tl[1] + tr[1]) / 2);
      ctx.arcTo(tr[0], tr[1], br[0], br[1], r);
      ctx.arcTo(br[0], br[1], bl[0], bl[1], r);
      ctx.arcTo(bl[0], bl[1], tl[0], tl[1], r);
      ctx.arcTo(tl[0], tl[1], tr[0], tr[1], r);
      ctx.closePath();
    }
    ctx.restore();
  }

  function glyphPath(ctx, e, u, t) {
    var s = Math.max(e.w, e.h) * u;
    ctx.save();
    ctx.translate(e.x * u, e.y * u);
    ctx.beginPath();
    if (e.glyph === 'heart') {
      var grid = ['.XX.XX.', 'XXXXXXX', 'XXXXXXX', '.XXXXX.', '..XXX..', '...X...'];
      var cw = s / 7, ch = e.h * u / 6;
      grid.forEach(function (row, y) {
        for (var x = 0; x < 7; x++) if (row[x] === 'X') ctx.rect(-s / 2 + x * cw, -e.h * u / 2 + y * ch, cw + 0.5, ch + 0.5);
      });
    } else if (e.glyph === 'spiral') {
      var turns = 1.75, spin = 5 * t;
      for (var i = 0; i <= 60; i++) {
        var f = i / 60, a = spin + f * turns * 2 * Math.PI, r = f * s / 2;
        if (i === 0) ctx.moveTo(Math.cos(a) * r, Math.sin(a) * r); else ctx.lineTo(Math.cos(a) * r, Math.sin(a) * r);
      }
    } else if (e.glyph === 'cross') {
      ctx.moveTo(-s / 2, -s / 2); ctx.lineTo(s / 2, s / 2);
      ctx.moveTo(s / 2, -s / 2); ctx.lineTo(-s / 2, s / 2);
    }
    ctx.restore();
  }

  function accessoryPaths(ctx, acc, u, t) {
    ctx.beginPath();
    var p = acc.progress;
    switch (acc.name) {
      case 'check':
        ctx.moveTo(-0.15 * u, 0);
        if (p > 0) ctx.lineTo((-0.15 + 0.1 * Math.min(1, p * 2)) * u, 0.1 * Math.min(1, p * 2) * u);
        if (p > 0.5) ctx.lineTo((-0.05 + 0.25 * (p - 0.5) * 2) * u, (0.1 - 0.25 * (p - 0.5) * 2) * u);
        return 'stroke';
      case 'question':
        ctx.arc(0.33 * u, -0.2 * u, 0.05 * u, Math.PI, Math.PI * 2.4);
        ctx.lineTo(0.33 * u, -0.1 * u);
        ctx.moveTo(0.33 * u + 0.01 * u, -0.05 * u);
        ctx.arc(0.33 * u, -0.05 * u, 0.01 * u, 0, Math.PI * 2);
        return 'stroke';
      case 'waveform':
        for (var i = 0; i < 9; i++) {
          var x = (-0.2 + i * 0.05) * u, hh = (0.02 + 0.04 * Math.abs(Math.sin(t * 9 + i))) * u;
          ctx.moveTo(x, 0.3 * u - hh); ctx.lineTo(x, 0.3 * u + hh);
        }
        return 'stroke';
      case 'thinkingDots':
        for (var d = 0; d < 3; d++) { ctx.moveTo((0.22 + d * 0.07) * u, -0.25 * u); ctx.arc((0.2 + d * 0.07) * u, -0.25 * u, (0.015 + 0.01 * ((Math.floor(t * 3) % 3) === d)) * u, 0, Math.PI * 2); }
        return 'fill';
      case 'scan':
        var y = (-0.3 + 0.6 * ((t * 0.8) % 1)) * u;
        ctx.rect(-0.5 * u, y, u, 0.01 * u);
        return 'fill';
      case 'zzz':
        ctx.moveTo(0.25 * u, -0.3 * u); ctx.lineTo(0.33 * u, -0.3 * u); ctx.lineTo(0.25 * u, -0.22 * u); ctx.lineTo(0.33 * u, -0.22 * u);
        return 'stroke';
      case 'sparkles':
        [[-0.35, -0.25], [0.35, -0.22], [0.3, 0.25]].forEach(function (q) {
          ctx.moveTo(q[0] * u, (q[1] - 0.04) * u); ctx.lineTo(q[0] * u, (q[1] + 0.04) * u);
          ctx.moveTo((q[0] - 0.04) * u, q[1] * u); ctx.lineTo((q[0] + 0.04) * u, q[1] * u);
        });
        return 'stroke';
      case 'blush':
        ctx.ellipse(-0.22 * u, 0.15 * u, 0.06 * u, 0.025 * u, 0, 0, Math.PI * 2);
        ctx.moveTo(0.28 * u, 0.15 * u);
        ctx.ellipse(0.22 * u, 0.15 * u, 0.06 * u, 0.025 * u, 0, 0, Math.PI * 2);
        return 'fill';
      case 'star':
        for (var k = 0; k < 10; k++) {
          var a = -Math.PI / 2 + k * Math.PI / 5, r = (k % 2 ? 0.025 : 0.06) * u;
          var sx = 0.33 * u + Math.cos(a) * r, sy = -0.25 * u + Math.sin(a) * r;
          if (k === 0) ctx.moveTo(sx, sy); else ctx.lineTo(sx, sy);
        }
        ctx.closePath();
        return 'fill';
      case 'wave':
        var sw = Math.sin(t * 6) * 0.3;
        ctx.save(); ctx.translate(0.3 * u, 0.2 * u); ctx.rotate(sw);
        ctx.rect(-0.04 * u, -0.1 * u, 0.08 * u, 0.14 * u);
        ctx.restore();
        return 'fill';
      case 'hands':
        ctx.rect(-0.32 * u, -0.05 * u, 0.26 * u, 0.25 * u);
        ctx.rect(0.06 * u, -0.05 * u, 0.26 * u, 0.25 * u);
        return 'fill';
    }
    return null;
  }

  FaceRenderer.prototype.draw = function (frame, options) {
    options = options || SCREEN_OPTIONS;
    var canvas = this.canvas, ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) return;
    var W = canvas.width, H = canvas.height;
    if (!W || !H) return;
    var u = Math.min(H, 0.75 * W);
    var t = frame.t || 0;
    ctx.save();
    ctx.clearRect(0, 0, W, H);
    if (options.cornerRadius) {
      var cr = options.cornerRadius * H;
      ctx.beginPath();
      ctx.moveTo(cr, 0); ctx.arcTo(W, 0, W, H, cr); ctx.arcTo(W, H, 0, H, cr); ctx.arcTo(0, H, 0, 0, cr); ctx.arcTo(0, 0, W, 0, cr);
      ctx.clip();
    }
    var bg = ctx.createLinearGradient(0, 0, 0, H);
    bg.addColorStop(0, '#0b1627'); bg.addColorStop(1, '#040912');
    ctx.fillStyle = bg; ctx.fillRect(0, 0, W, H);
    var haze = ctx.createRadialGradient(W / 2, H / 2, 0, W / 2, H / 2, Math.max(W, H) / 1.5);
    haze.addColorStop(0, rgb(BLOOM, 0.08 * frame.glow)); haze.addColorStop(1, rgb(BLOOM, 0));
    ctx.fillStyle = haze; ctx.fillRect(0, 0, W, H);
    if (frame.noise) {
      ctx.fillStyle = 'rgba(200,230,255,' + 0.25 * frame.noise + ')';
      for (var n = 0; n < 60; n++) ctx.fillRect(Math.random() * W, Math.random() * H, 1, 1);
    }

    var shift = (frame.shift || 0) * (options.flickerScale === undefined ? 1 : options.flickerScale);
    // Magenta shapes (the blush) take their own colour; the eyes keep the face's.
    var drawShapes = function (style, alphaScale, magentaStyle) {
      frame.eyes.forEach(function (e) {
        if (e.brightness <= 0.001) return;
        var shapeAlpha = e.brightness * (1 - (e.glyph ? e.glyphMix : 0)) * alphaScale;
        if (shapeAlpha > 0.001) {
          shapePath(ctx, e, u);
          ctx.globalAlpha = Math.min(1, shapeAlpha);
          if (e.arc >= 0.5) { ctx.lineWidth = e.stroke * u; ctx.lineCap = 'round'; ctx.strokeStyle = style; ctx.stroke(); }
          else { ctx.fillStyle = style; ctx.fill(); }
        }
        if (e.glyph && e.glyphMix > 0.01) {
          glyphPath(ctx, e, u, t);
          ctx.globalAlpha = Math.min(1, e.brightness * e.glyphMix * alphaScale);
          if (e.glyph === 'heart') { ctx.fillStyle = style; ctx.fill(); }
          else { ctx.lineWidth = 0.05 * u; ctx.lineCap = 'round'; ctx.strokeStyle = style; ctx.stroke(); }
        }
      });
      frame.accessories.forEach(function (a) {
        var how = accessoryPaths(ctx, a, u, t);
        ctx.globalAlpha = Math.min(1, a.mix * alphaScale);
        if (how === 'fill') { ctx.fillStyle = a.name === 'blush' ? (magentaStyle || style) : style; ctx.fill(); }
        else if (how === 'stroke') { ctx.lineWidth = 0.035 * u; ctx.lineCap = 'round'; ctx.strokeStyle = style; ctx.stroke(); }
      });
      ctx.globalAlpha = 1;
    };

    ctx.save();
    ctx.translate(W / 2 + shift, H / 2);
    if (frame.glitch) {
      var colours = ['rgba(255,60,60,0.5)', 'rgba(60,120,255,0.5)', 'rgba(60,255,120,0.5)'];
      for (var sl = 0; sl < 9; sl++) {
        ctx.save();
        ctx.beginPath(); ctx.rect(-W / 2, -H / 2 + sl * H / 9, W, H / 9); ctx.clip();
        ctx.translate((Math.random() - 0.5) * 0.06 * u * frame.glitch, 0);
        colours.forEach(function (c, i) { ctx.save(); ctx.translate((i - 1) * 0.015 * u, 0); drawShapes(c, 1); ctx.restore(); });
        ctx.restore();
      }
    }
    if (options.bloom) {
      [0.06, 0.02].forEach(function (blur) {
        ctx.save();
        ctx.filter = 'blur(' + Math.max(1, blur * u) + 'px)';
        drawShapes(rgb(BLOOM, 1), 0.6 * frame.glow, rgb(MAGENTA, 1));
        ctx.restore();
      });
    }
    var core = ctx.createLinearGradient(0, -0.3 * u, 0, 0.3 * u);
    core.addColorStop(0, 'rgb(247,254,255)'); core.addColorStop(1, 'rgb(196,240,255)');
    drawShapes(core, 1, 'rgb(255,158,230)');
    ctx.restore();

    if (options.scanLines) {
      var pitch = Math.max(H / 70, 4);
      ctx.fillStyle = 'rgba(0,0,0,0.13)';
      for (var y = 0; y < H; y += pitch) ctx.fillRect(0, y, W, pitch * 0.48);
      var bandY = ((t * 0.25) % 1.2 - 0.1) * H;
      ctx.fillStyle = 'rgba(180,230,255,0.03)';
      ctx.fillRect(0, bandY, W, H * 0.16);
    }
    if (options.vignette) {
      var R = Math.sqrt(W * W + H * H) / 2;
      var v = ctx.createRadialGradient(W / 2, H / 2, R * 0.55, W / 2, H / 2, R);
      v.addColorStop(0, 'rgba(0,0,0,0)'); v.addColorStop(1, 'rgba(0,0,0,0.42)');
      ctx.fillStyle = v; ctx.fillRect(0, 0, W, H);
    }
    if (options.glass) {
      var g = ctx.createLinearGradient(0, 0, W * 0.6, H);
      g.addColorStop(0, 'rgba(255,255,255,0.06)'); g.addColorStop(0.5, 'rgba(255,255,255,0)');
      ctx.fillStyle = g; ctx.fillRect(0, 0, W * 0.6, H);
      ctx.fillStyle = 'rgba(255,255,255,0.08)'; ctx.fillRect(W * 0.08, 1, W * 0.84, Math.max(1, H * 0.01));
    }
    ctx.restore();
  };

  root.ZelkFaceKit = {
    EXPRESSIONS: EXPRESSIONS,
    FaceAnimator: FaceAnimator,
    FaceRenderer: FaceRenderer,
    SCREEN_OPTIONS: SCREEN_OPTIONS,
    CENTER: CENTER,
    stillFrame: stillFrame
  };
})(typeof window !== 'undefined' ? window : globalThis);
