// Settings, the add-account dialog and the composer's edges against the demo engine. Answers of
// the outside services the demo cannot reach (Google, the hosted assistant) are stood in for at
// the engine's address, everything else is the real engine.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { resolve } from 'node:path';
import { dropRoutes, openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually, pageCaughtUp } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let engine;
let browser;
let page;
let seen = [];
let problemsBefore = 0;

before(async () => {
  pages = await servePages(buildDir);
  engine = await startEngine({ origins: pages.origin });
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
  page = browser.page;
  page.setDefaultTimeout(10_000);
  page.on('request', (r) => seen.push(`${r.method()} ${new URL(r.url()).pathname}`));
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

beforeEach(async () => {
  await dropRoutes(page);
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id]').first().waitFor();
  seen = [];
  problemsBefore = browser.problems.length;
});

/** Answers `path` (and its preflight) at the engine's address with `answer(request)` → {status, body}. */
async function standIn(path, answer) {
  await page.route(`${engine.url}${path}`, async (route) => {
    const headers = {
      'Access-Control-Allow-Origin': pages.origin,
      'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
    };
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers });
    const { status = 200, body } = await answer(route.request());
    if (status === 204) return route.fulfill({ status, headers });
    await route.fulfill({ status, headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  });
}

const engineCalls = (prefix) => seen.filter((s) => !s.startsWith('OPTIONS') && s.includes(prefix));
const dialog = (name) => page.getByRole('dialog', { name });

async function openAddAccount() {
  await page.getByRole('button', { name: 'Add account' }).first().click();
  await dialog('Add an account').waitFor();
}

describe('adding an account', () => {
  test('the demo refusal shows and every field stays filled in', async () => {
    await openAddAccount();
    await page.getByRole('button', { name: 'Other email' }).click();
    await page.getByLabel('Email', { exact: true }).fill('pat@mail.example.net');
    await page.getByLabel('Password').fill('hunter22');
    await page.getByLabel('Account name').click();
    // Leaving the address filled both server names from its domain.
    const servers = dialog('Add an account').getByLabel('Server');
    assert.equal(await servers.nth(0).inputValue(), 'imap.mail.example.net');
    assert.equal(await servers.nth(1).inputValue(), 'smtp.mail.example.net');
    // Ports follow the security choice; a port the user typed stays.
    const ports = dialog('Add an account').getByLabel('Port');
    const security = dialog('Add an account').getByLabel('Security');
    await security.nth(0).selectOption('starttls');
    assert.equal(await ports.nth(0).inputValue(), '143');
    await security.nth(0).selectOption('tls');
    assert.equal(await ports.nth(0).inputValue(), '993');
    await ports.nth(1).fill('1465');
    await security.nth(1).selectOption('starttls');
    assert.equal(await ports.nth(1).inputValue(), '1465');
    await page.getByRole('button', { name: 'Add account', exact: true }).last().click();
    await dialog('Add an account').getByText('Demo mode cannot connect real email accounts. Open the desktop app instead.').waitFor();
    assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), 'pat@mail.example.net');
    assert.equal(await page.getByLabel('Password').inputValue(), 'hunter22');
    assert.equal(await ports.nth(1).inputValue(), '1465');
    assert.equal(await security.nth(1).inputValue(), 'starttls');
  });

  test('without an OAuth client the Google button is disabled', async () => {
    await openAddAccount();
    await dialog('Add an account').getByText('Google sign-in is unavailable in this build. Contact the app publisher for an updated app.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Sign in with Google' }).isDisabled(), true);
  });

  test('a sign-in address on another host is refused and its flow cancelled', async () => {
    await standIn('/oauth/google/config', () => ({ body: { configured: true } }));
    await standIn('/oauth/google/start', () => ({ body: { id: 'FLOW1', authorizationUrl: 'https://accounts.google.com.evil.example/o/oauth2/v2/auth' } }));
    await standIn('/oauth/google/FLOW1', () => ({ status: 204 }));
    await openAddAccount();
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    await dialog('Add an account').getByText('Invalid Google sign-in address.').waitFor();
    await eventually(() => engineCalls('DELETE /oauth/google/FLOW1').length === 1, 5_000, 'the cancelled flow');
    assert.equal((await browser.calls()).some((c) => c.command === 'shell:open_url'), false);
  });

  test('a flow replaced by a newer one reads as canceled; closing the dialog cancels a running one', async () => {
    let polls = 0;
    await standIn('/oauth/google/config', () => ({ body: { configured: true } }));
    await standIn('/oauth/google/start', () => ({ body: { id: `FLOW${++polls}`, authorizationUrl: 'https://accounts.google.com/o/oauth2/v2/auth?x=1' } }));
    await standIn('/oauth/google/FLOW1', () => ({ status: 404, body: { error: 'not found' } }));
    await standIn('/oauth/google/FLOW2', (r) => (r.method() === 'DELETE' ? { status: 204 } : { body: { state: 'pending' } }));
    await openAddAccount();
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    await dialog('Add an account').getByText('Google sign-in was canceled or timed out.').waitFor();
    assert.ok((await browser.calls()).some((c) => c.command === 'shell:open_url' && c.args.url.startsWith('https://accounts.google.com/')));
    // The page waits a second between polls of a running flow on its own clock, stopped here so
    // that only the test moves it. The fake clock comes into the page with this call, from the
    // start of its epoch, so the page has not passed the time it stops at, however late the call
    // reaches it.
    await page.clock.pauseAt(Date.now());
    try {
      const polled = page.waitForResponse((r) => r.request().method() === 'GET' && r.url() === `${engine.url}/oauth/google/FLOW2`);
      await page.getByRole('button', { name: 'Sign in with Google' }).click();
      await page.getByRole('button', { name: 'Finish signing in in your browser…' }).waitFor();
      // The first poll's answer taken in, the page waits for its next poll.
      await (await polled).finished();
      await pageCaughtUp(page);
      await dialog('Add an account').getByRole('button', { name: 'Close', exact: true }).click();
      await dialog('Add an account').waitFor({ state: 'detached' });
      await eventually(() => engineCalls('DELETE /oauth/google/FLOW2').length === 1, 5_000, 'the cancelled flow');
      const pollsThen = engineCalls('GET /oauth/google/FLOW2').length;
      // Past the wait, a flow still polled would be asked for again.
      await page.clock.runFor(5_000);
      await pageCaughtUp(page);
      assert.equal(engineCalls('GET /oauth/google/FLOW2').length, pollsThen);
    } finally {
      // The clock is the browser's, not the page's: the tests after this one need it running.
      await page.clock.resume();
    }
  });
});

describe('settings', () => {
  async function openSettings(tab) {
    await page.keyboard.press('Control+,');
    await dialog('Settings').waitFor();
    if (tab) await page.getByRole('tab', { name: tab }).click();
  }

  test('the focus starts on the current tab; tabs wrap with the arrow keys; a pending tab opens once', async () => {
    await page.evaluate(() => localStorage.setItem('brisel.settings.pending-tab.v1', 'Integrations'));
    await openSettings();
    assert.equal(await page.getByRole('tab', { name: 'Integrations' }).getAttribute('aria-selected'), 'true');
    // The focus starts on the current tab, not on the list whose ring would lie over the pills.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-tab-Integrations');
    await page.getByRole('button', { name: 'Done' }).click();
    await openSettings();
    const general = page.getByRole('tab', { name: 'General' });
    assert.equal(await general.getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-tab-General');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.getByRole('tab', { name: 'Assistant' }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-tab-Assistant');
    await page.keyboard.press('ArrowRight');
    assert.equal(await general.getAttribute('aria-selected'), 'true');
  });

  test('previews and sound are locked while notifications are off; the badge follows at once', async () => {
    await openSettings('Notifications');
    await page.getByRole('switch', { name: 'Notify me about new mail' }).uncheck();
    assert.equal(await page.getByRole('switch', { name: 'Show message previews' }).isDisabled(), true);
    assert.equal(await page.getByRole('switch', { name: 'Play a sound' }).isDisabled(), true);
    assert.equal(await page.getByRole('switch', { name: 'Play a sound' }).isChecked(), true);
    // The page's start-up refresh sets the badge too, whenever it ends: the call the switch brings
    // is waited for, and the badge ends off.
    const before = (await browser.calls()).length;
    await page.getByRole('switch', { name: 'Unread count on the launcher icon' }).uncheck();
    await browser.desktop.waitForCall('shell:set_badge_count', { since: before, where: (a) => a.count === 0 });
    const badges = (await browser.calls()).filter((c) => c.command === 'shell:set_badge_count');
    assert.equal(badges.at(-1).args.count, 0);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('velmora.settings')));
    assert.equal(stored.dockBadge, false);
    assert.equal(stored.notify, false);
  });

  test('a disconnect the service did not confirm says so', async () => {
    let connected = true;
    const view = () => ({ configured: connected, enabled: connected, taskRecommendationsEnabled: false, writingTone: 'natural', provider: 'managed', model: 'brisel-default' });
    await standIn('/ai/settings', (r) => {
      if (r.method() === 'DELETE') {
        connected = false;
        return { body: { connected: false, revocationWarning: true } };
      }
      return { body: view() };
    });
    await openSettings('Assistant');
    await page.getByRole('button', { name: 'Disconnect Brisel AI' }).click();
    const notice = dialog('Settings').getByRole('status');
    await notice.waitFor();
    assert.match(await notice.textContent(), /didn't confirm that its access was revoked/);
    await page.getByRole('button', { name: 'Connect Brisel account' }).waitFor();
  });

  test('a failed automatic check is reported under its switch while recommendations are on', async () => {
    let recommend = true;
    const view = () => ({ configured: true, enabled: true, taskRecommendationsEnabled: recommend, writingTone: 'natural', provider: 'managed', model: 'brisel-default' });
    await standIn('/ai/settings', (r) => {
      if (r.method() === 'PUT') recommend = JSON.parse(r.postData()).taskRecommendationsEnabled ?? recommend;
      return { body: view() };
    });
    await standIn('/ai/task-review-candidates', () => ({ body: { threadIds: ['t1'] } }));
    await standIn('/ai/generate', () => ({ status: 502, body: { error: 'Brisel AI is unavailable right now.' } }));
    await page.reload();
    await page.locator('button[data-thread-id]').first().waitFor();
    await openSettings('Assistant');
    const alert = dialog('Settings').getByRole('alert');
    await alert.getByText('Last automatic check: Brisel AI is unavailable right now. You can still request suggestions from an email.', { exact: true }).waitFor();
    await page.getByRole('switch', { name: 'Recommend tasks from new emails' }).uncheck();
    await dialog('Settings').getByText('Automatic task recommendations are off.').waitFor();
    assert.equal(await alert.count(), 0);
  });

  test('agent access: local tools first, then write access; the internet needs a Brisel account', async () => {
    await openSettings('Assistant');
    const remote = page.getByRole('switch', { name: 'Connect over the internet' });
    await remote.waitFor();
    assert.equal(await remote.isDisabled(), true);
    await dialog('Settings').getByText('Status: Brisel account not connected').waitFor();
    await page.getByText('Advanced: connect an assistant on this computer').click();
    const write = page.getByRole('switch', { name: 'Allow local write access' });
    assert.equal(await write.isDisabled(), true);
    await page.getByRole('switch', { name: 'Desktop assistants on this computer' }).check();
    await dialog('Settings').getByText('Local MCP tools are on.').waitFor();
    assert.equal((await engine.request('GET', '/mcp/settings')).body.enabled, true);
    // The configuration for a local agent, as the engine gives it.
    const config = (await engine.request('GET', '/mcp/settings')).body.config;
    assert.deepEqual(JSON.parse(await dialog('Settings').locator('pre').textContent()), config);
    await write.check();
    await dialog('Settings').getByText('Local assistants can now make changes and send email.').waitFor();
    await write.uncheck();
    await dialog('Settings').getByText('Local assistant write access is off.').waitFor();
    await page.getByRole('switch', { name: 'Desktop assistants on this computer' }).uncheck();
    await dialog('Settings').getByText('Local MCP tools are off.').waitFor();
    assert.equal((await engine.request('GET', '/mcp/settings')).body.enabled, false);
  });

  test('the device sign-in opens its page through the opener, and Cancel ends the flow at the engine', async () => {
    await standIn('/ai/connect/start', () => ({
      body: { id: 'DEV1', verificationUrl: 'https://api.brisel.app/device', userCode: 'WXYZ-2345', expiresIn: 600, interval: 1 },
    }));
    await standIn('/ai/connect/DEV1', (r) => (r.method() === 'DELETE' ? { status: 204 } : { body: { status: 'pending', retryAfter: 1 } }));
    await openSettings('Assistant');
    await page.getByRole('button', { name: 'Connect Brisel account' }).click();
    await page.getByTestId('user-code').getByText('WXYZ-2345').waitFor();
    await page.getByRole('button', { name: 'Open Brisel sign-in page' }).click();
    const opened = (await browser.calls()).filter((c) => c.command === 'shell:open_url').map((c) => c.args.url);
    assert.deepEqual(opened, ['https://api.brisel.app/device', 'https://api.brisel.app/device']);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await dialog('Settings').getByText('Connection cancelled.').waitFor();
    assert.equal(engineCalls('DELETE /ai/connect/DEV1').length, 1);
  });
});

describe('composer', () => {
  test('Escape closes the dialog above the composer, not the composer', async () => {
    await page.keyboard.press('Control+n');
    const composer = page.getByRole('form', { name: 'New message' });
    await composer.waitFor();
    // The demo accounts cannot send, so there is nothing to send from.
    await composer.getByText('Add an account to send mail').waitFor();
    await page.getByLabel('Subject').fill('Kept');
    await page.keyboard.press('Control+,');
    await dialog('Settings').waitFor();
    await page.keyboard.press('Escape');
    await dialog('Settings').waitFor({ state: 'detached' });
    assert.equal(await composer.isVisible(), true);
    // Without an account that can save it, the changed draft stays open and says why. The
    // user is back in the composer (the closed dialog hands focus back only after it is gone).
    await page.getByLabel('Subject').click();
    await page.keyboard.press('Escape');
    await composer.getByText('Add an account to save this draft, or discard it.').waitFor();
    assert.deepEqual(engineCalls('/drafts'), []);
    // A new message cannot push it aside either. The shortcut is handled, and the open draft kept
    // or closed, before the press returns.
    await page.keyboard.press('Control+n');
    assert.equal(await composer.getByLabel('Subject', { exact: true }).inputValue(), 'Kept');
    await composer.getByText('Add an account to save this draft, or discard it.').waitFor();
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer.waitFor({ state: 'detached' });
    assert.deepEqual(engineCalls('/drafts'), []);
    assert.deepEqual(browser.problems.slice(problemsBefore), []);
  });
});
