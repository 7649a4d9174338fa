// The setup page's buttons that open one of macOS's settings: where Linux has nothing to open, the
// app answers why, and the page shows that answer where the user looks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch } from './harness.mjs';
import { openSetup, startEvent } from './setup-harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await launch(); });
after(async () => { await browser.close(); await srv.close(); });

const open = (cfg) => openSetup(browser, srv.base, cfg);
const NO_SETTING = "This link opens a setting of macOS, which Linux doesn't have.";
const NO_NETWORK = "No network settings program was found. Open the network settings from your desktop's menu.";
const NO_FULL_DISK_ACCESS = 'Linux has no Full Disk Access setting: Zelk Messages can read your Messages once your user account can read ~/Library/Messages.';

test('welcome: Open Storage settings asks for the Storage pane and shows why it did not open', async () => {
  const disk = { needGb: 60, comfortGb: 80, availableGb: 40, freeGb: 40, shortGb: 20 };
  const h = await open({
    runs: { '[]': [startEvent(['preflight']), { type: 'step.blocked', step: 'preflight', detail: 'disk', data: { disk } }] },
    answers: { open_url: { error: NO_SETTING } },
  });
  try {
    await h.ready();
    await h.page.locator('#screen [data-action="open"]', { hasText: 'Open Storage settings' }).click();
    await h.page.locator('#toast', { hasText: NO_SETTING }).waitFor();
    assert.deepEqual(await h.calls('open_url'), [{ url: 'x-apple.systempreferences:com.apple.settings.Storage' }]);
  } finally { await h.close(); }
});

test('tailscale: Open System Settings for the VPN shows why it did not open', async () => {
  const vpn = 'x-apple.systempreferences:com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension';
  const h = await open({
    start: 'tailscale',
    runs: { '[]': [startEvent(['tailscale']), { type: 'step.needs-user', step: 'tailscale', url: vpn, data: { state: 'vpn-not-approved' } }],
      '["--only","tailscale"]': 'hold' },
    answers: { open_url: { error: NO_NETWORK } },
  });
  try {
    await h.waitScreen('tailscale');
    await h.page.locator('#screen [data-action="open"]', { hasText: 'Open System Settings' }).click();
    await h.page.locator('#toast', { hasText: NO_NETWORK }).waitFor();
    assert.deepEqual(await h.calls('open_url'), [{ url: vpn }]);
  } finally { await h.close(); }
});

test('iMessage: Open Full Disk Access settings shows why in the card', async () => {
  const h = await open({ answers: {
    'messages_api:status': { value: { ok: true, body: { access: 'needs_access', app: '/Applications/Zelk Messages.app' } } },
    'messages_api:open-settings': { error: NO_FULL_DISK_ACCESS },
  } });
  try {
    await h.ready();
    await h.go('imessage');
    await h.click('[data-action="imsg-open"]');
    await h.waitText(NO_FULL_DISK_ACCESS);
    assert.deepEqual(await h.calls('messages_api', 'open-settings'), [{ op: 'open-settings', body: {} }]);
    assert.equal(await h.page.locator('#screen [role="alert"]', { hasText: NO_FULL_DISK_ACCESS }).count(), 1);
  } finally { await h.close(); }
});
