import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch } from './harness.mjs';

const PAGE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="theme.css"><script src="theme-probe.js"></script><script src="theme.js"></script></head>
<body><script src="zelk-face.js"></script><script src="face.js"></script></body></html>`;
const NO_KIT = PAGE.replace('<script src="zelk-face.js"></script>', '');
// Records every "zelk-theme" event before theme.js runs.
const PROBE = `window.__themeEvents = []; document.addEventListener('zelk-theme', (e) => window.__themeEvents.push(e.detail));`;

let server, browser;
before(async () => {
  server = await startServer({ 'theme-page.html': PAGE, 'nokit.html': NO_KIT, 'theme-probe.js': PROBE });
  browser = await launch();
});
after(async () => { await browser?.close(); await server?.close(); });

async function open(url, { init, reducedMotion } = {}) {
  const context = await browser.newContext({ reducedMotion: reducedMotion || 'no-preference' });
  const page = await context.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(server.base + url);
  return { page, context };
}

test('a page without an appearance or a stored value starts in system and stores nothing', async () => {
  const { page, context } = await open('theme-page.html');
  assert.deepEqual(await page.evaluate(() => ZelkTheme.get()), { theme: 'mono', mode: 'system' });
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk.appearance')), null);
  assert.deepEqual(await page.evaluate(() => [ZelkTheme.THEMES, ZelkTheme.MODES]), [['mono'], ['system', 'light', 'dark']]);
  await context.close();
});

test('applying dark sets the root, stores the value and dispatches the event', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => {
    window.__themeEvents.length = 0;
    const answer = ZelkTheme.apply({ mode: 'dark' });
    return { answer, mode: document.documentElement.dataset.mode, theme: document.documentElement.dataset.theme,
      stored: localStorage.getItem('zelk.appearance'), events: window.__themeEvents,
      canvas: getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim() };
  });
  assert.deepEqual(result.answer, { theme: 'mono', mode: 'dark' });
  assert.equal(result.mode, 'dark');
  assert.equal(result.theme, 'mono');
  assert.equal(result.stored, '{"theme":"mono","mode":"dark"}');
  assert.deepEqual(result.events, [{ theme: 'mono', mode: 'dark' }]);
  assert.equal(result.canvas, '#000000');
  await context.close();
});

test('unknown modes keep the current mode, other themes read as mono, and the event still fires', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => {
    ZelkTheme.apply({ mode: 'light' }, { persist: false });
    window.__themeEvents.length = 0;
    const blue = ZelkTheme.apply({ mode: 'blue' });
    const holo = ZelkTheme.apply({ theme: 'holo', mode: 'dark' });
    return { blue, holo, events: window.__themeEvents.length };
  });
  assert.deepEqual(result.blue, { theme: 'mono', mode: 'light' });
  assert.deepEqual(result.holo, { theme: 'mono', mode: 'dark' });
  assert.equal(result.events, 2);
  await context.close();
});

test('the light column applies to light mode', async () => {
  const { page, context } = await open('theme-page.html');
  const tokens = await page.evaluate(() => {
    ZelkTheme.apply({ mode: 'light' });
    const s = getComputedStyle(document.documentElement);
    return ['--canvas', '--ink', '--amber', '--warn'].map((t) => s.getPropertyValue(t).trim());
  });
  assert.deepEqual(tokens, ['#ffffff', '#171717', '#855009', '#855009']);
  await context.close();
});

// Every colour token resolved on an element, with the root's colour scheme: what the pages paint.
const TOKENS = ['canvas', 'drawer', 'surface', 'raised', 'hairline', 'stroke', 'ink', 'ink-2', 'ink-3', 'accent',
  'on-accent', 'bad', 'amber', 'scrim', 'accent-soft', 'live', 'ok', 'info', 'bad-soft', 'warn', 'warn-border',
  'header-bg', 'qr-bg', 'face-display'];
const SHADOWS = ['face-ring', 'face-amber', 'sheet-shadow'];

// What the page paints with data-mode `mode` (null: none yet) on a system that prefers `system`.
async function paintedWith(page, mode, system) {
  await page.emulateMedia({ colorScheme: system });
  return page.evaluate(([mode, tokens, shadows]) => {
    if (mode === null) document.documentElement.removeAttribute('data-mode');
    else document.documentElement.setAttribute('data-mode', mode);
    const probe = document.createElement('div');
    document.body.append(probe);
    const out = { scheme: getComputedStyle(document.documentElement).colorScheme };
    for (const t of tokens) { probe.style.backgroundColor = `var(--${t})`; out[t] = getComputedStyle(probe).backgroundColor; }
    for (const t of shadows) { probe.style.boxShadow = `var(--${t})`; out[t] = getComputedStyle(probe).boxShadow; }
    probe.remove();
    return out;
  }, [mode, TOKENS, SHADOWS]);
}

test('light paints the same whichever way it is chosen, and so does dark', async () => {
  // [data-mode, the system's preference, the column it shows]
  const cases = [
    ['light', 'light', 'light'], ['light', 'dark', 'light'], ['system', 'light', 'light'], [null, 'light', 'light'],
    ['dark', 'dark', 'dark'], ['dark', 'light', 'dark'], ['system', 'dark', 'dark'], [null, 'dark', 'dark'],
  ];
  const { page, context } = await open('theme-page.html');
  const seen = { light: null, dark: null };
  for (const [mode, system, column] of cases) {
    const painted = await paintedWith(page, mode, system);
    const name = `mode ${mode} on a ${system} system`;
    assert.equal(painted.scheme, column, name);
    if (seen[column] === null) seen[column] = painted;
    else assert.deepEqual(painted, seen[column], name);
  }
  await context.close();
  assert.deepEqual([seen.light.canvas, seen.light.ink], ['rgb(255, 255, 255)', 'rgb(23, 23, 23)']);
  assert.deepEqual([seen.dark.canvas, seen.dark.ink], ['rgb(0, 0, 0)', 'rgb(245, 245, 245)']);
  // Every token but the fixed ones has a value of its own in each column.
  for (const t of [...TOKENS, ...SHADOWS].filter((t) => !['qr-bg', 'face-display', 'sheet-shadow'].includes(t))) {
    assert.notEqual(seen.light[t], seen.dark[t], t);
  }
});

test('the app appearance wins over storage and is saved; storage alone applies without saving', async () => {
  const given = await open('theme-page.html', {
    init: () => { window.__ZELK_APPEARANCE__ = { theme: 'mono', mode: 'light' }; localStorage.setItem('zelk.appearance', '{"theme":"mono","mode":"dark"}'); },
  });
  assert.equal(await given.page.evaluate(() => document.documentElement.dataset.mode), 'light');
  assert.equal(await given.page.evaluate(() => localStorage.getItem('zelk.appearance')), '{"theme":"mono","mode":"light"}');
  await given.context.close();

  const stored = await open('theme-page.html', {
    init: () => { if (!sessionStorage.getItem('seen')) { sessionStorage.setItem('seen', '1'); localStorage.setItem('zelk.appearance', '{"theme":"x","mode":"dark","extra":1}'); } },
  });
  assert.equal(await stored.page.evaluate(() => document.documentElement.dataset.mode), 'dark');
  assert.equal(await stored.page.evaluate(() => localStorage.getItem('zelk.appearance')), '{"theme":"x","mode":"dark","extra":1}');
  await stored.context.close();

  const broken = await open('theme-page.html', { init: () => localStorage.setItem('zelk.appearance', '{nope') });
  assert.deepEqual(await broken.page.evaluate(() => ZelkTheme.get()), { theme: 'mono', mode: 'system' });
  await broken.context.close();
});

test('a face badge has its parts and the amber rim follows set', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => {
    const plain = ZelkFace.badge();
    const named = ZelkFace.badge({ expression: 'happy', interactive: true, label: 'Zelk', className: 'big' });
    document.body.append(plain.el, named.el);
    named.attached();
    named.set('needsYou', { amber: true });
    const amber = named.el.classList.contains('is-amber');
    named.set('neutral', { amber: false });
    return {
      available: ZelkFace.available,
      plain: [plain.el.tagName, plain.el.className, plain.el.getAttribute('aria-hidden'), plain.el.getAttribute('role')],
      named: [named.el.className, named.el.getAttribute('role'), named.el.getAttribute('aria-label')],
      screen: named.el.querySelector('canvas').className,
      filter: named.el.querySelector('canvas').style.filter,
      amber, after: named.el.classList.contains('is-amber'),
    };
  });
  assert.equal(result.available, true);
  assert.deepEqual(result.plain, ['SPAN', 'zface-badge', 'true', null]);
  assert.deepEqual(result.named, ['zface-badge is-interactive big', 'img', 'Zelk']);
  assert.equal(result.screen, 'zface-screen');
  assert.equal(result.filter, 'grayscale(1)');
  assert.equal(result.amber, true);
  assert.equal(result.after, false);
  await context.close();
});

test('without the kit the face reports unavailable and badges are blank', async () => {
  const { page, context } = await open('nokit.html');
  const result = await page.evaluate(() => {
    const b = ZelkFace.badge({ expression: 'happy' });
    document.body.append(b.el);
    b.attached(); b.set('sad');
    return [ZelkFace.available, b.el.querySelectorAll('canvas').length];
  });
  assert.deepEqual(result, [false, 1]);
  await context.close();
});

async function countFrames(page, ms) {
  return page.evaluate((ms) => new Promise((resolve) => {
    let n = 0;
    const real = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => { n++; return real(cb); };
    setTimeout(() => { window.requestAnimationFrame = real; resolve(n); }, ms);
  }), ms);
}

test('a face animates while shown, stops while hidden and resumes when shown again', async () => {
  const { page, context } = await open('theme-page.html');
  await page.evaluate(() => { const b = ZelkFace.badge(); b.el.style.fontSize = '60px'; document.body.append(b.el); b.attached(); window.__b = b; });
  assert.ok(await countFrames(page, 200) > 0);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.waitForTimeout(50);
  assert.equal(await countFrames(page, 200), 0);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.ok(await countFrames(page, 200) > 0);
  await context.close();
});

test('with reduced motion no frames are requested and a change of expression redraws once', async () => {
  const { page, context } = await open('theme-page.html', { reducedMotion: 'reduce' });
  const result = await page.evaluate(() => new Promise((resolve) => {
    let frames = 0, draws = 0;
    const realRaf = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => { frames++; return realRaf(cb); };
    const realDraw = ZelkFaceKit.FaceRenderer.prototype.draw;
    ZelkFaceKit.FaceRenderer.prototype.draw = function (...a) { draws++; return realDraw.apply(this, a); };
    const b = ZelkFace.badge({ interactive: true });
    b.el.style.fontSize = '60px';
    document.body.append(b.el);
    b.attached();
    const afterAttach = draws;
    b.set('happy');
    const afterSet = draws;
    b.set('happy');
    setTimeout(() => resolve({ frames, afterAttach, afterSet, final: draws }), 200);
  }));
  assert.equal(result.frames, 0);
  assert.equal(result.afterAttach, 1);
  assert.equal(result.afterSet, 2);
  assert.equal(result.final, 2);
  await context.close();
});

test('the app broadcast re-themes the page through ZelkTheme and is remembered', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => {
    window.__themeEvents.length = 0;
    (function (a) { window.__ZELK_APPEARANCE__ = a; if (window.ZelkTheme) { ZelkTheme.apply(a); } else { const r = document.documentElement; r.dataset.theme = a.theme; r.dataset.mode = a.mode; } })({ theme: 'mono', mode: 'dark' });
    return { mode: document.documentElement.dataset.mode, stored: localStorage.getItem('zelk.appearance'), events: window.__themeEvents.length };
  });
  assert.deepEqual(result, { mode: 'dark', stored: '{"theme":"mono","mode":"dark"}', events: 1 });
  await context.close();
});

test('every expression animates and draws on a real canvas, lighting some of the display', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 160; canvas.height = 120;
    const renderer = new ZelkFaceKit.FaceRenderer(canvas);
    const ctx = canvas.getContext('2d');
    const dark = [];
    for (const e of ZelkFaceKit.EXPRESSIONS) {
      const a = new ZelkFaceKit.FaceAnimator(11);
      for (let t = 0; t < 2; t += 0.05) renderer.draw(a.step(t, e, { gaze: { x: 0.5, y: -0.5 }, audio: 0.5 }), ZelkFaceKit.SCREEN_OPTIONS);
      renderer.draw(ZelkFaceKit.stillFrame(e, e === 'done' ? 0.8 : 0), ZelkFaceKit.SCREEN_OPTIONS);
      const px = ctx.getImageData(0, 0, 160, 120).data;
      let bright = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 300) bright++;
      if (bright < 20) dark.push(e);
    }
    return dark;
  });
  assert.deepEqual(result, []);
  await context.close();
});

test('a face moved to another place keeps its springs and morphs instead of jumping', async () => {
  const { page, context } = await open('theme-page.html');
  const result = await page.evaluate(() => new Promise((resolve) => {
    const heights = [];
    const animators = new Set();
    const realStep = ZelkFaceKit.FaceAnimator.prototype.step;
    ZelkFaceKit.FaceAnimator.prototype.step = function (...a) { animators.add(this); const f = realStep.apply(this, a); heights.push([a[1], f.eyes[0].h]); return f; };
    const first = document.createElement('div');
    const second = document.createElement('div');
    document.body.append(first, second);
    const b = ZelkFace.badge({ expression: 'neutral' });
    b.el.style.fontSize = '60px';
    first.append(b.el);
    b.attached();
    setTimeout(() => {
      second.append(b.el);
      b.attached();
      b.set('surprised');
      setTimeout(() => resolve({ animators: animators.size, after: heights.filter(([e]) => e === 'surprised').map(([, h]) => h) }), 150);
    }, 300);
  }));
  assert.equal(result.animators, 1);
  assert.ok(result.after.length > 1);
  assert.ok(result.after[0] > 0.31, `the first frame after the move is still on its way from 0.42 (got ${result.after[0]})`);
  await context.close();
});
