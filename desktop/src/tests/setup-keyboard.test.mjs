// The setup page with the keyboard alone: every change of screen puts the focus on the new
// screen's heading, so that Tab reaches its controls and Space works them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch } from './harness.mjs';
import { openSetup, startEvent } from './setup-harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser.close(); await srv.close(); });

const STEPS = ['preflight', 'android-licenses', 'tailscale'];
const done = (step) => ({ type: 'step.done', step });
const ok = (body) => ({ value: { ok: true, body } });

// The element that has the focus: its id, whether it lies in the screen, and whether it shows the
// focus ring (:focus-visible).
const focused = (h) => h.page.evaluate(() => {
  const a = document.activeElement;
  return {
    id: a ? a.id : '', tag: a ? a.tagName : '', text: a ? a.textContent.trim() : '',
    inScreen: !!a && a !== document.body && document.getElementById('screen').contains(a),
    ring: !!a && a.matches(':focus-visible'),
  };
});

// Tab (or Shift+Tab) until `selector` has the focus, as a user would; fails after `most` presses.
async function tabTo(h, selector, { back = false, most = 30 } = {}) {
  for (let i = 0; i < most; i++) {
    if (await h.page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
    await h.page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`${selector} never took the focus; it stayed on ${JSON.stringify(await focused(h))}`);
}

// After a change of screen: the focus is on the new heading (its text, or a pattern for a heading
// that follows a run).
async function onHeading(h, screen, title) {
  await h.waitScreen(screen);
  const f = await focused(h);
  const named = typeof title === 'string' ? f.text === title : title.test(f.text);
  assert.ok(f.tag === 'H1' && f.inScreen && named, `${screen}: ${JSON.stringify(f)}`);
}

// From there Tab shows the ring on a control.
async function tabShowsRing(h, screen) {
  await h.page.keyboard.press('Tab');
  const f = await focused(h);
  assert.ok(f.ring && !['BODY', 'H1'].includes(f.tag), `${screen}: Tab went to ${JSON.stringify(f)}`);
}

async function pressContinue(h) {
  await h.page.waitForFunction(() => !document.getElementById('next').disabled);
  await tabTo(h, '#next');
  await h.page.keyboard.press('Enter');
}

async function continueTo(h, screen, title) {
  await pressContinue(h);
  await onHeading(h, screen, title);
  await tabShowsRing(h, screen);
}

test('keyboard only: Continue and Back keep the focus in each new screen through the setup pages', async () => {
  const h = await openSetup(browser, srv.base, {
    runs: {
      '[]': [startEvent(STEPS), done('preflight'), { type: 'step.check', step: 'android-licenses', status: 'todo' }, done('tailscale')],
      '["--apply","--accept-android-licenses"]': [startEvent(STEPS), ...STEPS.map(done), { type: 'setup.done', facts: {} }],
    },
    answers: {
      'keys_api:status': { value: { ok: true, status: { anthropic: { saved: true, masked: 'sk-ant-…abcd', check: 'ok' } } } },
      'ai_api:detect': { hold: true },
      'phone_api:status': ok({ connected: false }),
      'messages_api:status': ok({ access: 'missing' }),
    },
  });
  try {
    await h.ready();
    // Continue on the license screen is disabled, so the button pressed no longer takes keys.
    await continueTo(h, 'licenses', 'Android license');
    await tabTo(h, '#agree');
    await h.page.keyboard.press('Space');
    assert.equal(await h.page.locator('#agree').isChecked(), true);
    await continueTo(h, 'tailscale', 'Connect with Tailscale');
    // Back, pressed with Space, is a change of screen too.
    await tabTo(h, '#back');
    await h.page.keyboard.press('Space');
    await onHeading(h, 'licenses', 'Android license');
    await tabShowsRing(h, 'licenses');
    await continueTo(h, 'tailscale', 'Connect with Tailscale');
    // The host's answer redraws the screen; the focus stays on its heading.
    await pressContinue(h);
    await onHeading(h, 'keys', 'Choose your AI');
    h.settle('ai_api:detect', { value: { ok: true, result: { providers: [], brain: { provider: 'anthropic', label: 'Claude Sonnet' }, detected: [] } } });
    await h.waitText("✓ Zelk's AI: Claude Sonnet");
    assert.equal((await focused(h)).tag, 'H1');
    await tabShowsRing(h, 'keys');

    await continueTo(h, 'phone', 'Phone number');
    await continueTo(h, 'imessage', 'iMessage');
    await continueTo(h, 'setup', /^(Ready to set up|Setting up the phone|The phone is ready)$/);
    await continueTo(h, 'pair', 'Pair your iPhone');
    assert.deepEqual(h.errors, []);
  } finally { await h.close(); }
});

test('a screen change from the menu (navigate) puts the focus on the new heading', async () => {
  const h = await openSetup(browser, srv.base, {});
  try {
    await h.ready();
    await h.go('uninstall');
    const f = await focused(h);
    assert.deepEqual([f.tag, f.text, f.inScreen], ['H1', 'Uninstall Zelk', true]);
    // A redraw of the same screen leaves the focus where the user put it.
    await tabTo(h, '#back');
    // The page handles the event before fire returns.
    await h.fire('navigate', 'uninstall');
    assert.equal((await focused(h)).id, 'back');
  } finally { await h.close(); }
});
