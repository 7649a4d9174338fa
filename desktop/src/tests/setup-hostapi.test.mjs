// The setup page's AI, phone number and iMessage screens: the host API calls they make (bodies as
// the host expects them) and how they show the host's answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch } from './harness.mjs';
import { openSetup } from './setup-harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser.close(); await srv.close(); });

async function openAt(screen, answers) {
  const h = await openSetup(browser, srv.base, { answers });
  await h.ready();
  await h.go(screen);
  return h;
}
const ok = (result) => ({ value: { ok: true, result } });
const PROVIDERS = [
  { id: 'anthropic', name: 'Claude', kind: 'cloud', needsKey: true, keyUrl: 'https://console.example/keys' },
  { id: 'openai', name: 'OpenAI', kind: 'cloud', needsKey: true, keySet: true, keyMasked: 'sk-…1234' },
  { id: 'gemini', name: 'Gemini', kind: 'cloud', needsKey: true, keySet: true, keyMasked: 'AIza…99' },
];
const aiState = (brain, extra = {}) => ({ providers: PROVIDERS, brain, detected: [], roles: { background: { label: 'Haiku' }, fast: { label: 'Flash' } }, ...extra });
const keyStatus = (anthropic, xai = { saved: false }) => ({ value: { ok: true, status: { anthropic, xai } } });

test('AI: Claude with its key saved opens at done; entering twice detects once', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: true, masked: 'sk-ant-…abcd', check: 'ok' }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude Sonnet' })),
  });
  try {
    await h.waitText('Background tasks: Haiku · Quick checks: Flash.');
    assert.match(await h.screenText(), /✓ Zelk's AI: Claude Sonnet/);
    assert.equal((await h.nextState()).disabled, false);
    await h.go('phone');
    await h.go('keys');
    await h.page.waitForTimeout(50);
    assert.deepEqual(await h.calls('ai_api'), [{ op: 'detect', body: {} }]);
    assert.deepEqual(await h.calls('keys_api'), [{ op: 'status', body: {} }]);
  } finally { await h.close(); }
});

test('AI: Continue stays disabled while an AI call runs', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: true }),
    'ai_api:detect': { hold: true },
  });
  try {
    await h.waitCalls('ai_api', 'detect');
    await h.waitText('Looking for your AI…');
    assert.equal((await h.nextState()).disabled, true);
    await h.settle('ai_api:detect', ok(aiState({ provider: 'anthropic', label: 'Claude' })));
    await h.page.waitForFunction(() => !document.getElementById('next').disabled);
  } finally { await h.close(); }
});

test('AI: the Claude key is checked, refused keys say why, and a saved key chooses Claude', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'gemini', label: 'Gemini' }, { providers: PROVIDERS.map((p) => ({ ...p, keySet: false })) })),
    'keys_api:save': { seq: [{ value: { ok: false } }, { value: { ok: true, status: { anthropic: { saved: true, masked: 'sk-ant-…c' } } } }] },
    'ai_api:choose': ok(aiState({ provider: 'anthropic', label: 'Claude Sonnet' })),
  });
  try {
    await h.waitText('Claude');
    assert.equal((await h.nextState()).disabled, true);
    await h.click('[data-action="ai-pick"][data-provider="anthropic"]');
    await h.click('[data-action="ai-key-save"]');
    await h.waitText('Paste a key first.');
    assert.deepEqual(await h.calls('keys_api', 'save'), []);
    await h.page.locator('#ai-key').fill('  sk-ant-abc  ');
    await h.page.locator('#ai-key').press('Enter');
    await h.waitText("The provider didn't accept this key. Check that you copied all of it.");
    await h.page.locator('#ai-key').fill('sk-ant-abc');
    await h.click('[data-action="ai-key-save"]');
    await h.waitCalls('ai_api', 'choose');
    assert.deepEqual(await h.calls('keys_api', 'save'), [{ op: 'save', body: { key: 'anthropic', value: 'sk-ant-abc' } }, { op: 'save', body: { key: 'anthropic', value: 'sk-ant-abc' } }]);
    assert.deepEqual(await h.calls('ai_api', 'choose'), [{ op: 'choose', body: { provider: 'anthropic' } }]);
    await h.waitText("✓ Zelk's AI: Claude Sonnet");
    await h.page.locator('#toast', { hasText: 'Key saved to your Keychain' }).waitFor();
    assert.equal((await h.nextState()).disabled, false);
  } finally { await h.close(); }
});

test('AI: switching OpenAI from the ChatGPT plan to its API key turns the plan off first', async () => {
  const chatgpt = { inUse: true, signedIn: true, planEnabled: true, email: 'me@example.com', label: 'Plus', limits: '5h window' };
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'openai', label: 'GPT' }, { chatgpt })),
    'ai_api:chatgptUse': ok(aiState({ provider: 'openai', label: 'GPT' }, { chatgpt: { ...chatgpt, inUse: false } })),
    'ai_api:models': ok({ models: [{ id: 'gpt-x', name: 'GPT X', mainOk: true, context: 400000, price: { input: 1.25, output: 10 }, tools: true, vision: false }] }),
  });
  try {
    await h.waitText("✓ Zelk's AI: GPT");
    await h.click('[data-action="ai-cards"]');
    await h.click('[data-action="ai-pick"][data-provider="openai"]');
    await h.waitText('✓ Signed in with ChatGPT');
    await h.click('[data-action="ai-via"][data-via="key"]');
    await h.waitText('✓ OpenAI key saved');
    await h.click('[data-action="ai-key-next"]');
    await h.waitText('GPT X');
    assert.deepEqual((await h.calls('ai_api')).map((c) => c.op), ['detect', 'chatgptUse', 'models']);
    assert.deepEqual((await h.calls('ai_api'))[1], { op: 'chatgptUse', body: { on: false } });
    assert.deepEqual((await h.calls('ai_api'))[2], { op: 'models', body: { provider: 'openai' } });
    const text = await h.screenText();
    assert.match(text, /400k context · \$1\.25 \/ \$10 per M/);
    assert.match(text, /tools · no images/);
  } finally { await h.close(); }
});

for (const n of [12, 13]) {
  test(`AI: a list of ${n} models ${n > 12 ? 'shows' : 'hides'} the search field for Gemini`, async () => {
    const models = Array.from({ length: n }, (_, i) => ({ id: `m${i}`, name: `Model ${i}`, mainOk: true, context: i === 0 ? 1048576 : 200000 }));
    const h = await openAt('keys', {
      'keys_api:status': keyStatus({ saved: false }),
      'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' })),
      'ai_api:models': ok({ models }),
    });
    try {
      await h.click('[data-action="ai-pick"][data-provider="gemini"]');
      await h.click('[data-action="ai-key-next"]');
      await h.waitText('Model 0');
      assert.equal(await h.page.locator('#ai-search').count(), n > 12 ? 1 : 0);
      assert.match(await h.screenText(), /1M context/);
      assert.equal(await h.page.locator('.ai-model.on').getAttribute('data-model'), 'm0');
    } finally { await h.close(); }
  });
}

test('AI: a model that may struggle waits for the user before it is chosen', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' })),
    'ai_api:models': ok({ models: [{ id: 'flash', name: 'Flash', mainOk: true }, { id: 'pro', name: 'Pro', recommended: true, mainOk: true }, { id: 'tiny', name: 'Tiny' }] }),
    'ai_api:test': ok({ verdict: 'may_struggle', summary: 'Slow on long tasks.', checks: [{ label: "Uses Zelk's tools", ok: true, ms: 1234 }, { label: 'Reads a screenshot', ok: false, ms: 900, detail: 'no vision' }], firstTokenMs: 800 }),
    'ai_api:choose': ok(aiState({ provider: 'gemini', label: 'Gemini Pro' })),
  });
  try {
    await h.click('[data-action="ai-pick"][data-provider="gemini"]');
    await h.click('[data-action="ai-key-next"]');
    await h.waitText('Show 1 more (may not work with Zelk)');
    assert.equal(await h.page.locator('.ai-model.on').getAttribute('data-model'), 'pro', 'the recommended model is selected first');
    await h.click('[data-action="ai-use"]');
    await h.waitText('⚠ May struggle with long phone tasks');
    assert.deepEqual(await h.calls('ai_api', 'test'), [{ op: 'test', body: { provider: 'gemini', model: 'pro', tier: 'main' } }]);
    const text = await h.screenText();
    assert.match(text, /✓ Uses Zelk's tools 1\.2 s/);
    assert.match(text, /✗ Reads a screenshot 0\.9 s · no vision/);
    assert.match(text, /First token in ~0\.8 s/);
    await h.page.waitForTimeout(50);
    assert.deepEqual(await h.calls('ai_api', 'choose'), []);
    await h.click('[data-action="ai-anyway"]');
    await h.waitText("✓ Zelk's AI: Gemini Pro");
    assert.deepEqual(await h.calls('ai_api', 'choose'), [{ op: 'choose', body: { provider: 'gemini', model: 'pro' } }]);
  } finally { await h.close(); }
});

test('AI: the xAI voice key is saved trimmed and its check is explained', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: true }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' })),
    'keys_api:save': { value: { ok: true, status: { anthropic: { saved: true }, xai: { saved: true, masked: 'xai-…789', check: 'no-credit' } } } },
  });
  try {
    await h.page.locator('#key-xai').fill(' xai-123789 ');
    await h.click('[data-action="key-save"]');
    await h.page.locator('#toast', { hasText: 'xAI key saved to your Keychain' }).waitFor();
    assert.deepEqual(await h.calls('keys_api', 'save'), [{ op: 'save', body: { key: 'xai', value: 'xai-123789' } }]);
    const text = await h.screenText();
    assert.match(text, /! xAI key saved/);
    assert.match(text, /Saved · This account has no credit\. Add credit in your xAI account\./);
  } finally { await h.close(); }
});

test('AI: loading the key status is not shown as checking the xAI key, and a failed load says why', async () => {
  const h = await openAt('keys', {
    'keys_api:status': { hold: true },
    'ai_api:detect': ok(aiState({ provider: 'gemini', label: 'Gemini 2.5' })),
  });
  try {
    await h.page.locator('#key-xai').waitFor();
    assert.equal(await h.page.locator('[data-action="key-save"]').textContent(), 'Check & save');
    assert.equal((await h.nextState()).disabled, true, 'Continue waits for the key status');
    await h.settle('keys_api:status', { error: 'Zelk didn\'t answer. Try again.' });
    await h.waitText("Zelk didn't answer. Try again.");
    assert.equal((await h.nextState()).disabled, false);
  } finally { await h.close(); }
});

test('AI: signing in with ChatGPT waits for the browser, then turns the plan on and lists models', async () => {
  const chatgpt = { inUse: false, signedIn: false, planEnabled: false, label: 'Plus', limits: '', keyFallback: false };
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' }, { chatgpt })),
    'ai_api:chatgptSignIn': { hold: true },
    'ai_api:chatgptUse': ok(aiState({ provider: 'openai', label: 'GPT' }, { chatgpt: { ...chatgpt, inUse: true, signedIn: true, planEnabled: true } })),
    'ai_api:models': ok({ models: [{ id: 'gpt-x', name: 'GPT X', mainOk: true }] }),
  });
  try {
    await h.click('[data-action="ai-pick"][data-provider="openai"]');
    await h.click('[data-action="ai-via"][data-via="plan"]');
    await h.click('[data-action="ai-chatgpt-signin"]');
    await h.waitText('Waiting for ChatGPT in your browser…');
    assert.equal(await h.page.locator('[data-action="ai-chatgpt-signin"]').isDisabled(), true);
    await h.settle('ai_api:chatgptSignIn', ok({ chatgpt: { signedIn: true, planEnabled: false, problem: 'Your plan does not allow this.' } }));
    await h.waitText('Your plan does not allow this.');
    await h.click('[data-action="ai-chatgpt-signin"]');
    await h.waitCalls('ai_api', 'chatgptSignIn', 2);
    await h.settle('ai_api:chatgptSignIn', ok({ chatgpt: { signedIn: true, planEnabled: true } }));
    await h.waitText('GPT X');
    await h.page.locator('#toast', { hasText: 'Signed in with ChatGPT' }).waitFor();
    assert.deepEqual((await h.calls('ai_api')).map((c) => c.op), ['detect', 'chatgptSignIn', 'chatgptSignIn', 'chatgptUse', 'models']);
    assert.deepEqual(await h.calls('ai_api', 'chatgptUse'), [{ op: 'chatgptUse', body: { on: true } }]);
    assert.match(await h.screenText(), /This takes a minute or two on your ChatGPT plan\./);
  } finally { await h.close(); }
});

test('AI: a custom server is added under a default name and its models are listed', async () => {
  const custom = { id: 'custom-1', name: 'My server', kind: 'custom', needsKey: false };
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' })),
    'ai_api:addCustom': ok(aiState({ provider: 'anthropic', label: 'Claude' }, { providers: [...PROVIDERS, custom] })),
    'ai_api:models': ok({ models: [{ id: 'qwen', name: 'Qwen', mainOk: true }] }),
  });
  try {
    await h.click('[data-action="ai-pick"][data-provider="custom"]');
    await h.page.locator('#ai-custom-url').fill('  http://box.tail:8000/v1 ');
    await h.click('[data-action="ai-custom-add"]');
    await h.waitText('Pick a model on My server');
    assert.deepEqual(await h.calls('ai_api', 'addCustom'), [{ op: 'addCustom', body: { name: 'My server', url: 'http://box.tail:8000/v1' } }]);
    assert.deepEqual(await h.calls('ai_api', 'models'), [{ op: 'models', body: { provider: 'custom-1' } }]);
  } finally { await h.close(); }
});

test('AI: local servers are listed as found, and a running one lists its models with a search field', async () => {
  const detected = [
    { provider: 'ollama', running: true, installed: true, url: 'http://127.0.0.1:11434', models: ['a', 'b'] },
    { provider: 'lmstudio', running: false, installed: true },
    { provider: 'openai-compatible', running: true, url: 'http://x' },
  ];
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' }, { detected })),
    'ai_api:models': ok({ models: [{ id: 'gemma3:27b', name: 'Gemma 3', mainOk: true }] }),
  });
  try {
    await h.waitText('✓ Ollama running');
    await h.click('[data-action="ai-pick"][data-provider="local"]');
    await h.waitCalls('ai_api', 'detect', 2);
    await h.waitText('LM Studio is installed but not running');
    const text = await h.screenText();
    assert.match(text, /http:\/\/127\.0\.0\.1:11434 · 2 models/);
    assert.equal(text.includes('http://x'), false);
    await h.click('[data-action="ai-server"][data-provider="ollama"]');
    await h.waitText('Gemma 3');
    assert.deepEqual(await h.calls('ai_api', 'models'), [{ op: 'models', body: { provider: 'ollama' } }]);
    assert.equal(await h.page.locator('#ai-search').count(), 1);
    await h.page.locator('#ai-search').fill(' gem ');
    await h.waitCalls('ai_api', 'models', 2);
    assert.deepEqual((await h.calls('ai_api', 'models'))[1], { op: 'models', body: { provider: 'ollama', search: 'gem' } });
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'ai-search');
  } finally { await h.close(); }
});

test('AI: a model list that answers late never replaces the list of a newer search', async () => {
  const h = await openAt('keys', {
    'keys_api:status': keyStatus({ saved: false }),
    'ai_api:detect': ok(aiState({ provider: 'anthropic', label: 'Claude' }, { detected: [{ provider: 'ollama', running: true, url: 'http://127.0.0.1:11434', models: ['a'] }] })),
    'ai_api:models': { hold: true },
  });
  const list = (...names) => ok({ models: names.map((n) => ({ id: n, name: n, mainOk: true })) });
  try {
    await h.click('[data-action="ai-pick"][data-provider="local"]');
    await h.click('[data-action="ai-server"][data-provider="ollama"]');
    await h.waitCalls('ai_api', 'models');
    await h.settle('ai_api:models', list('first-a', 'first-b'));
    await h.waitText('first-b');
    await h.page.locator('#ai-search').fill('ge');
    await h.waitCalls('ai_api', 'models', 2);
    await h.page.locator('#ai-search').fill('gem');
    await h.waitCalls('ai_api', 'models', 3);
    await h.settle('ai_api:models', list('gemma3:27b'), 1);
    await h.waitText('gemma3:27b');
    await h.settle('ai_api:models', list('gemini-lookalike', 'geode'), 0);
    await h.page.waitForTimeout(100);
    const text = await h.screenText();
    assert.match(text, /gemma3:27b/);
    assert.doesNotMatch(text, /geode/);
    assert.equal((await h.state()).ai.model, 'gemma3:27b');
  } finally { await h.close(); }
});

const HEX = '0123456789abcdef0123456789ABCDEF';

test('phone: a status call that fails says why, and the next entry asks again', async () => {
  const h = await openAt('phone', { 'phone_api:status': { seq: [{ value: { ok: false } }, { value: { ok: true, body: { connected: false } } }] } });
  try {
    await h.waitText("Couldn't reach Twilio. Check your connection and try again.");
    await h.go('keys');
    await h.go('phone');
    await h.waitText('1. Connect your Twilio account');
    assert.doesNotMatch(await h.screenText(), /Couldn't reach Twilio/);
    assert.deepEqual(await h.calls('phone_api', 'status'), [{ op: 'status', body: {} }, { op: 'status', body: {} }]);
  } finally { await h.close(); }
});

test('phone: credentials are checked as typed and sent trimmed; the form is emptied once connected', async () => {
  const h = await openAt('phone', {
    'phone_api:status': { value: { ok: true, body: { connected: false } } },
    'phone_api:connect': { value: { ok: true, body: { connected: true, accountName: 'Main', account: `AC${HEX}` } } },
    'phone_api:disconnect': { value: { ok: true, body: { connected: false } } },
  });
  try {
    await h.waitText('1. Connect your Twilio account');
    const connect = h.page.locator('#phone-connect');
    await h.page.locator('#tw-sid').fill(`AC${HEX.slice(1)}`);
    assert.equal(await h.page.locator('#tw-sid-hint .warn-text').count(), 1);
    await h.page.locator('#tw-sid').fill(`  AC${HEX.toUpperCase()}`);
    assert.equal(await h.page.locator('#tw-sid-hint').textContent(), '✓ Looks right');
    await h.page.locator('#tw-key').fill(`SK${HEX}`);
    await h.page.locator('#tw-secret').fill('a'.repeat(15));
    assert.equal(await connect.isDisabled(), true);
    await h.page.locator('#tw-secret').fill('abcdefgh ijklmnop');
    assert.equal(await connect.isDisabled(), true);
    await h.page.locator('#tw-secret').fill('abcdefghijklmnop ');
    assert.equal(await connect.isDisabled(), false);
    await connect.click();
    await h.waitText('✓ Connected to Twilio');
    assert.deepEqual(await h.calls('phone_api', 'connect'), [{ op: 'connect', body: { accountSid: `AC${HEX.toUpperCase()}`, keySid: `SK${HEX}`, keySecret: 'abcdefghijklmnop' } }]);
    await h.click('[data-action="phone-disconnect"]');
    await h.waitText('1. Connect your Twilio account');
    await h.fire('setup-event', { run: 99, event: { type: 'step.log', step: 'x', line: 'y' } });
    assert.deepEqual(await h.page.$$eval('#tw-sid, #tw-key, #tw-secret', (els) => els.map((e) => e.value)), ['', '', '']);
    assert.equal(await h.page.locator('#phone-connect').isDisabled(), true);
  } finally { await h.close(); }
});

test('phone: a bad area code is caught here; an expired quote is shown again rather than bought', async () => {
  const number = '+14155550100';
  const h = await openAt('phone', {
    'phone_api:status': { value: { ok: true, body: { connected: true, accountName: 'Main', account: 'AC1' } } },
    'phone_api:search': { value: { ok: true, body: { numbers: [{ number, numberPretty: '(415) 555-0100', locality: 'San Francisco' }, { number: '+14155550101' }], price: { monthly: '1.15' } } } },
    'phone_api:buy': { seq: [
      { value: { ok: true, body: { quote: { id: 'q1', number, numberPretty: '(415) 555-0100', price: { monthly: '1.15' }, summary: 'Billed monthly by Twilio.' } } } },
      { value: { ok: false, err: { msg: 'That price quote expired.', code: 'confirm_required', data: { quote: { id: 'q2', number, numberPretty: '(415) 555-0100', price: { monthly: '1.25' } } } } } },
    ] },
  });
  try {
    await h.waitText('2. Pick a number');
    await h.page.locator('#tw-area').fill('41');
    await h.click('[data-action="phone-search"]');
    await h.waitText('Type a 3-digit area code, like 415.');
    assert.deepEqual(await h.calls('phone_api', 'search'), []);
    await h.page.locator('#tw-area').fill('415');
    await h.page.locator('#tw-area').press('Enter');
    await h.waitText('San Francisco');
    assert.deepEqual(await h.calls('phone_api', 'search'), [{ op: 'search', body: { areaCode: '415' } }]);
    assert.match(await h.screenText(), /United States/);
    assert.match(await h.screenText(), /\$1\.15\/mo/);
    await h.click(`[data-action="phone-quote"][data-number="${number}"]`);
    await h.waitText('Get (415) 555-0100?');
    assert.deepEqual((await h.calls('phone_api', 'buy'))[0], { op: 'buy', body: { number } });
    await h.click('[data-action="phone-buy"]');
    await h.waitText('Buy for $1.25/month');
    assert.deepEqual((await h.calls('phone_api', 'buy'))[1], { op: 'buy', body: { number, confirm: true, quote: 'q1' } });
    assert.match(await h.screenText(), /That price quote expired\./);
    await h.page.keyboard.press('Escape');
    await h.page.waitForFunction(() => !document.querySelector('.sheet'));
    assert.deepEqual(await h.nextState(), { hidden: false, disabled: false, label: 'Skip for now' });
    await h.next();
    await h.waitScreen('imessage');
  } finally { await h.close(); }
});

test('phone: a confirmed purchase shows the number and its notice', async () => {
  const number = '+14155550100';
  const h = await openAt('phone', {
    'phone_api:status': { value: { ok: true, body: { connected: true, account: 'AC1' } } },
    'phone_api:search': { value: { ok: true, body: { numbers: [{ number, numberPretty: '(415) 555-0100' }] } } },
    'phone_api:buy': { seq: [
      { value: { ok: true, body: { quote: { id: 'q1', number, numberPretty: '(415) 555-0100' } } } },
      { value: { ok: true, body: { status: { connected: true, number, numberPretty: '(415) 555-0100', outbound: false }, notice: 'Bought for $1.15/month.' } } },
    ] },
  });
  try {
    await h.page.locator('#tw-area').fill('415');
    await h.click('[data-action="phone-search"]');
    await h.waitText('~$1–2/mo');
    await h.click('[data-action="phone-quote"]');
    await h.waitText('Buy for about $1–2/month');
    await h.click('[data-action="phone-buy"]');
    await h.waitText("✓ Zelk's number");
    const text = await h.screenText();
    assert.match(text, /Bought for \$1\.15\/month\./);
    assert.match(text, /Texting people: off until US carrier registration is approved\./);
    assert.equal(await h.page.locator('.sheet').count(), 0);
    assert.deepEqual(await h.nextState(), { hidden: false, disabled: false, label: 'Continue' });
    await h.click('[data-action="copy"]');
    await h.page.locator('#toast', { hasText: 'Copied' }).waitFor();
  } finally { await h.close(); }
});

test('phone: typing the area code while setup events arrive keeps the text and the caret', async () => {
  const h = await openAt('phone', { 'phone_api:status': { value: { ok: true, body: { connected: true, account: 'AC1' } } } });
  try {
    await h.waitText('2. Pick a number');
    await h.page.locator('#tw-area').click();
    await h.page.keyboard.type('41');
    for (let i = 0; i < 3; i++) await h.fire('setup-event', { run: 7, event: { type: 'step.log', step: 'avd', line: `l${i}` } });
    await h.page.keyboard.type('5');
    assert.deepEqual(await h.page.evaluate(() => {
      const a = document.getElementById('tw-area');
      return [a.value, a.selectionStart, document.activeElement.id];
    }), ['415', 3, 'tw-area']);
  } finally { await h.close(); }
});

const status = (access, more = {}) => ({ value: { ok: true, body: { access, app: '/Applications/Zelk Messages.app', ...more } } });

test('iMessage: granted access shows up by itself within a poll', async () => {
  const h = await openAt('imessage', { 'messages_api:status': { seq: [status('needs_access'), status('needs_access'), status('ready', { enabled: false, windowDays: 30 })] } });
  try {
    await h.waitText('Waiting for access. This updates on its own.');
    await h.page.waitForFunction(() => document.getElementById('screen').innerText.includes('✓ Zelk Messages can read your Messages history'), null, { timeout: 15000 });
    assert.deepEqual(await h.nextState(), { hidden: false, disabled: false, label: 'Continue' });
    assert.ok((await h.calls('messages_api', 'status')).every((c) => JSON.stringify(c) === '{"op":"status","body":{}}'));
  } finally { await h.close(); }
});

test('iMessage: without support in the host there is no polling; Skip moves on to set-up', async () => {
  const h = await openAt('imessage', { 'messages_api:status': status('missing') });
  try {
    await h.waitText("iMessage isn't available in this version of Zelk.");
    await h.page.waitForTimeout(2400);
    assert.equal((await h.calls('messages_api', 'status')).length, 1);
    assert.equal((await h.nextState()).label, 'Skip for now');
    await h.next();
    await h.waitScreen('setup');
  } finally { await h.close(); }
});

test('iMessage: options send the switch and the window; denied contacts only explain', async () => {
  const h = await openAt('imessage', {
    'messages_api:status': status('ready', { enabled: true, windowDays: 30, contacts: 'denied' }),
    'messages_api:enable': { value: { ok: true, body: { enabled: true, windowDays: 90 } } },
  });
  try {
    await h.waitText('Contacts access is off. Change it in System Settings → Privacy & Security → Contacts.');
    assert.equal(await h.page.locator('[data-action="imsg-contacts"]').count(), 0);
    await h.page.locator('#imsg-window').selectOption('90');
    await h.waitCalls('messages_api', 'enable');
    assert.deepEqual(await h.calls('messages_api', 'enable'), [{ op: 'enable', body: { enabled: true, windowDays: 90 } }]);
    await h.page.waitForFunction(() => window.ZelkSetup.state.imsg.status.windowDays === 90);
  } finally { await h.close(); }
});

test('iMessage: the test message goes only to an own address chosen in the sheet', async () => {
  const h = await openAt('imessage', {
    'messages_api:status': status('ready', { enabled: false, contacts: 'authorized' }),
    'messages_api:own-addresses': { seq: [{ value: { ok: true, body: { own: [] } } }, { value: { ok: true, body: { own: ['me@icloud.example', '+15550001111'] } } }] },
    'messages_api:send-test': { value: { ok: true, body: {} } },
  });
  try {
    await h.click('[data-action="imsg-test"]');
    await h.waitText('No address of yours was found in Messages. Sign in to iMessage in Messages first.');
    assert.equal(await h.page.locator('[data-action="imsg-test-send"]').isDisabled(), true);
    await h.click('[data-action="imsg-test-cancel"]');
    await h.click('[data-action="imsg-test"]');
    await h.page.locator('#imsg-to').selectOption('+15550001111');
    await h.click('[data-action="imsg-test-send"]');
    await h.waitText('✓ Sent. Check Messages on this Mac.');
    assert.deepEqual(await h.calls('messages_api', 'send-test'), [{ op: 'send-test', body: { to: '+15550001111', confirm: true } }]);
  } finally { await h.close(); }
});

test('iMessage: a host that gives no reason gets the fallback text', async () => {
  const h = await openAt('imessage', { 'messages_api:status': status('not_installed'), 'messages_api:install': { value: { ok: false } } });
  try {
    await h.click('[data-action="imsg-install"]');
    await h.waitText("Zelk Messages didn't respond. Try again, or click Skip for now.");
    assert.deepEqual(await h.calls('messages_api', 'install'), [{ op: 'install', body: {} }]);
  } finally { await h.close(); }
});
