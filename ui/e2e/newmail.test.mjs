// The new-mail card and the new-mail notifications against a real engine on demo data; the mail
// events of the engine's stream are written by the test, and whether the window has the focus is
// set by the test (localStorage "e2e.window-focused": "yes" or "no").
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dropRoutes } from './support/browser.mjs';
import { eventually, openSetUp, useFileSession } from './support/session.mjs';

const s = useFileSession(
  { answers: { 'shell:notification_permission': { value: 'granted' } } },
  {
    prepare: (s) =>
      s.browser.context.addInitScript(() => {
        const own = Document.prototype.hasFocus;
        Document.prototype.hasFocus = function () {
          const forced = localStorage.getItem('e2e.window-focused');
          return forced === null ? own.call(this) : forced === 'yes';
        };
      }),
  },
);

/** Opens the page with one mail event of `notices` on the first event stream. */
async function openWithMail(notices) {
  // The last test's page reconnects its event stream now and then: it goes before the stream
  // meant for this page is routed.
  await dropRoutes(s.page);
  await s.page.goto('about:blank');
  let sent = false;
  await s.page.route(`${s.engine.url}/events`, (route) => {
    if (sent) return route.continue();
    sent = true;
    return route.fulfill({ contentType: 'text/event-stream', body: `event: mail\ndata: ${JSON.stringify(notices)}\n\n` });
  });
  await s.page.goto(`${s.pages.origin}/`);
  await s.page.locator('button[data-thread-id="t1"]').waitFor();
}

const notice = (threadId, extra = {}) => ({ accountId: 'acc-demo', threadId, from: 'Ann', subject: 'Your code', snippet: '', ...extra });

test('a sign-in link shows instead of the context action and opens through the checked opener', async () => {
  await openWithMail([
    notice('t9', { authLink: { url: 'https://Login.Example.com:443/a/../magic?next=/inbox', domain: 'login.example.com' }, contextAction: { kind: 'task', title: 'Sign in' } }),
    notice('t9'),
    notice('t8'),
  ]);
  const card = s.page.getByTestId('new-mail-card');
  await card.getByText('· 1 more').waitFor();
  const signIn = card.getByRole('button', { name: 'Sign in · login.example.com' });
  await signIn.waitFor();
  assert.equal(await card.getByRole('button', { name: 'Create task' }).count(), 0);
  assert.match(await card.getByRole('button', { name: 'Open email' }).getAttribute('class'), /btn-secondary/);
  await signIn.click();
  const opened = await eventually(async () => (await s.browser.calls()).find((c) => c.command === 'shell:open_url'));
  assert.deepEqual(opened.args, { url: 'https://login.example.com/magic?next=/inbox' });
});

test('a refused link leaves the context action; 60 notices leave 50', async () => {
  const many = Array.from({ length: 60 }, (_, i) => notice(`t${100 + i}`));
  many[0] = notice('t100', { authLink: { url: 'https://printer.local/x', domain: 'printer.local' }, contextAction: { kind: 'task' }, subject: '' });
  await openWithMail(many);
  const card = s.page.getByTestId('new-mail-card');
  await card.getByText('· 49 more').waitFor();
  await card.getByRole('button', { name: 'Create task' }).click();
  // No title and no subject: the task is proposed as "Follow up".
  assert.equal(await s.page.getByRole('dialog').getByLabel('Title').inputValue(), 'Follow up');
  await s.page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await card.getByText('· 48 more').waitFor();
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await eventually(async () => (await card.count()) === 0, 5_000, 'the card to leave');
});

/**
 * Opens the page with `settings` and the window focused or not, and a mail event that the
 * returned function sends (with the notices given to it) on the first event stream.
 */
async function openHoldingMail({ settings, focused }) {
  const { page, engine, pages } = s;
  await dropRoutes(page);
  await page.goto('about:blank');
  let send;
  const sent = new Promise((r) => (send = r));
  let held = false;
  await page.route(`${engine.url}/events`, async (route) => {
    if (held) return route.continue();
    held = true;
    const notices = await sent;
    return route.fulfill({ contentType: 'text/event-stream', body: `event: mail\ndata: ${JSON.stringify(notices)}\n\n` });
  });
  await openSetUp(page, `${pages.origin}/`, {
    storage: { 'velmora.settings': JSON.stringify(settings), 'e2e.window-focused': focused ? 'yes' : 'no' },
  });
  await page.locator('button[data-thread-id="t1"]').waitFor();
  return send;
}

const notifications = async () => (await s.browser.desktop.calls('shell:notify')).map((c) => c.args);

test('with the window focused the open conversation’s notice is skipped and nothing is notified', async () => {
  const send = await openHoldingMail({ settings: { notify: true }, focused: true });
  await s.page.locator('button[data-thread-id="t1"]').click();
  await s.page.getByTestId('subject').waitFor();
  send([notice('t1', { subject: 'About the open one' }), notice('t2', { subject: 'Another one' })]);
  const card = s.page.getByTestId('new-mail-card');
  // The page decides whether to notify as it takes the notices in, with the card it shows.
  await card.getByText('Another one').waitFor();
  assert.equal(await card.getByText('more').count(), 0);
  assert.deepEqual(await notifications(), []);
});

for (const { previews, shown } of [
  { previews: false, shown: { title: 'Brisel', body: 'You have new mail.', sound: 'Ping' } },
  // Demo data has two accounts, so the sender is followed by the account's name.
  { previews: true, shown: { title: 'Ann · Ines Varga', body: 'Secret plans\nMeet at noon', sound: 'Ping' } },
]) {
  test(`without the focus every notice is kept and one notification shows, previews ${previews ? 'on' : 'off'}`, async () => {
    const send = await openHoldingMail({ settings: { notify: true, notificationPreview: previews, sound: true }, focused: false });
    // The notification names the notice's account, so the accounts are in before the notice comes.
    await s.page.locator('button[data-account-id="a1"]').waitFor();
    await s.page.locator('button[data-thread-id="t1"]').click();
    await s.page.getByTestId('subject').waitFor();
    send([notice('t1', { accountId: 'a1', subject: 'Secret plans', snippet: 'Meet at noon' })]);
    await s.page.getByTestId('new-mail-card').getByText('Secret plans').waitFor();
    const got = await eventually(async () => (await notifications()).length > 0 && (await notifications()), 5_000, 'the notification');
    assert.deepEqual(await notifications(), [shown]);
    if (!previews) assert.equal(JSON.stringify(got).includes('Secret plans'), false);
  });
}

test('Draft reply opens the assistant on the notice’s conversation', async () => {
  await openWithMail([notice('t1', { accountId: 'a1', subject: 'Can you confirm?', contextAction: { kind: 'reply' } })]);
  const card = s.page.getByTestId('new-mail-card');
  assert.equal(await card.getByRole('button', { name: 'Create task' }).count(), 0);
  await card.getByRole('button', { name: 'Draft reply' }).click();
  await s.page.getByRole('region', { name: 'Assistant' }).waitFor();
});
