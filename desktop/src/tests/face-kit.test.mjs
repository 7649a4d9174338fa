import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness.mjs';

const { ZelkFaceKit: kit } = loadScripts(['zelk-face.js']);

test('the kit has the 32 expressions in order', () => {
  assert.equal(kit.EXPRESSIONS.length, 32);
  assert.deepEqual([...kit.EXPRESSIONS.slice(0, 4)], ['neutral', 'blink', 'happy', 'veryHappy']);
  assert.deepEqual([...kit.EXPRESSIONS.slice(-3)], ['lookingAround', 'proud', 'shrug']);
  assert.deepEqual({ ...kit.CENTER }, { x: 0, y: 0 });
});

test('the first frame snaps to the expression', () => {
  const a = new kit.FaceAnimator(7);
  const f = a.step(10, 'happy');
  const still = kit.stillFrame('happy', 0);
  assert.ok(Math.abs(f.eyes[0].x - still.eyes[0].x) < 1e-9);
  assert.ok(Math.abs(f.eyes[0].w - still.eyes[0].w) < 1e-9);
  assert.equal(f.eyes[0].arc, 1);
});

test('a change of expression morphs through the springs and overshoots before it settles', () => {
  const a = new kit.FaceAnimator(3);
  a.step(0, 'neutral');
  const target = kit.stillFrame('surprised', 0).eyes[0].h; // 0.3, from the neutral 0.42
  const heights = [];
  for (let t = 1 / 60; t < 3; t += 1 / 60) heights.push(a.step(t, 'surprised').eyes[0].h);
  assert.ok(heights[0] > target + 0.05, 'the first frame is between the two shapes');
  assert.ok(Math.min(...heights) < target - 0.001, 'the spring overshoots');
  assert.ok(Math.abs(heights.at(-1) - target) < 1e-3);
});

test('a long frame gap advances at most 0.1 s', () => {
  const a = new kit.FaceAnimator(3);
  const b = new kit.FaceAnimator(3);
  a.step(0, 'neutral'); b.step(0, 'neutral');
  const far = a.step(5, 'surprised').eyes[0].h;
  const near = b.step(0.1, 'surprised').eyes[0].h;
  assert.ok(Math.abs(far - near) < 1e-9);
});

test('gaze moves following eyes and is clamped; thinking ignores it', () => {
  const settle = (expr, gaze) => { const a = new kit.FaceAnimator(1); let f; for (let t = 0; t < 2; t += 1 / 60) f = a.step(t, expr, { gaze }); return f.eyes[0]; };
  const centre = settle('surprised', { x: 0, y: 0 });
  const right = settle('surprised', { x: 5, y: -5 });
  assert.ok(Math.abs(right.x - centre.x - 0.08) < 1e-3);
  assert.ok(Math.abs(right.y - centre.y + 0.06) < 1e-3);
  const still = settle('thinking', { x: 0, y: 0 });
  const looked = settle('thinking', { x: 1, y: 1 });
  assert.ok(Math.abs(still.x - looked.x) < 1e-6);
});

test('idle faces blink within their first 4.5 s; non-idle ones never', () => {
  const minLid = (expr) => {
    const a = new kit.FaceAnimator(99);
    let min = Infinity;
    for (let t = 0; t < 4.6; t += 1 / 120) {
      const f = a.step(t, expr);
      min = Math.min(min, f.eyes[0].h / kit.stillFrame(expr, t).eyes[0].h);
    }
    return min;
  };
  assert.ok(minLid('neutral') < 0.5);
  assert.ok(minLid('surprised') > 0.99);
});

test('a glyph fades out and is dropped after the expression leaves it', () => {
  const a = new kit.FaceAnimator(5);
  a.step(0, 'love');
  assert.equal(a.step(0.01, 'love').eyes[0].glyph, 'heart');
  let f;
  for (let t = 0.02; t < 3; t += 1 / 60) f = a.step(t, 'neutral');
  assert.equal(f.eyes[0].glyph, null);
});

test('done draws the check with hidden eyes, and its still at 0.8 s already shows the crescents', () => {
  const cases = [
    { t: 0.3, eyes: false, check: true },
    { t: 0.8, eyes: true, check: true },
    { t: 1.2, eyes: true, check: false },
  ];
  const happy = kit.stillFrame('happy', 0).eyes[0];
  for (const c of cases) {
    const f = kit.stillFrame('done', c.t);
    const e = f.eyes[0];
    assert.equal(e.brightness > 0 && e.w === happy.w && e.arc === 1, c.eyes, `eyes at ${c.t}`);
    assert.equal(f.accessories.some((a) => a.name === 'check'), c.check, `check at ${c.t}`);
  }
});

test('hologramFlicker runs the flicker tic every 1.4 s: a 2 px shift and the glow at 45 %', () => {
  const a = new kit.FaceAnimator(5);
  a.step(0, 'hologramFlicker');
  const steady = a.step(1, 'hologramFlicker');
  assert.equal(steady.shift, 0);
  for (const t of [1.4, 2.8]) {
    const f = a.step(t + 0.01, 'hologramFlicker');
    assert.equal(Math.abs(f.shift), 2, `shift at ${t}`);
    assert.ok(f.glow < steady.glow * 0.5, `glow at ${t}`);
    assert.equal(a.step(t + 0.2, 'hologramFlicker').shift, 0);
  }
});

// A 2D context that records the colour of every fill and stroke.
function recordingCanvas() {
  const paints = [];
  const gradient = () => { const g = { stops: [], addColorStop: (_o, c) => g.stops.push(c) }; return g; };
  const ctx = new Proxy({ fillStyle: '', strokeStyle: '' }, {
    get(target, key) {
      if (key in target) return target[key];
      if (key === 'createLinearGradient' || key === 'createRadialGradient') return gradient;
      if (key === 'fill') return () => paints.push({ how: 'fill', style: target.fillStyle });
      if (key === 'stroke') return () => paints.push({ how: 'stroke', style: target.strokeStyle });
      return () => {};
    },
    set(target, key, value) { target[key] = value; return true; },
  });
  return { canvas: { width: 160, height: 120, getContext: () => ctx }, paints };
}

test('embarrassed draws only the blush in magenta; its eyes keep the face colours', () => {
  const { canvas, paints } = recordingCanvas();
  new kit.FaceRenderer(canvas).draw(kit.stillFrame('embarrassed', 0), kit.SCREEN_OPTIONS);
  const colours = (p) => (typeof p.style === 'string' ? [p.style] : p.style.stops);
  const eyes = paints.filter((p) => p.how === 'stroke');
  assert.ok(eyes.length >= 2);
  for (const p of eyes) assert.ok(!colours(p).some((c) => /255,\s*(79,\s*216|158,\s*230)/.test(c)), JSON.stringify(p));
  assert.ok(eyes.some((p) => colours(p).includes('rgb(247,254,255)')));
  const blush = paints.filter((p) => p.how === 'fill' && typeof p.style === 'string');
  assert.ok(blush.some((p) => p.style === 'rgb(255,158,230)'), 'the blush core');
  assert.ok(blush.some((p) => /255,\s*79,\s*216/.test(p.style)), 'the blush bloom');
});
