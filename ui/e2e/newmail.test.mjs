// The new-mail card against a real engine on demo data; the mail events of the engine's stream
// are written by the test.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

let pages;
let engine;
let browser;
let page;

before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
  engine = await startEngine({ origins: pages.origin });
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
  page = browser.page;
  page.setDefaultTimeout(10_000);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

/** Opens the page with one mail event of `notices` on the first event stream. */
async function openWithMail(notices) {
  await page.unrouteAll();
  let sent = false;
  await page.route(`${engine.url}/events`, (route) => {
    if (sent) return route.continue();
    sent = true;
    return route.fulfill({ contentType: 'text/event-stream', body: `event: mail\ndata: ${JSON.stringify(notices)}\n\n` });
  });
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id="t1"]').waitFor();
}

const notice = (threadId, extra = {}) => ({ accountId: 'acc-demo', threadId, from: 'Ann', subject: 'Your code', snippet: '', ...extra });

test('a sign-in link shows instead of the context action and opens through the checked opener', async () => {
  await openWithMail([
    notice('t9', { authLink: { url: 'https://Login.Example.com:443/a/../magic?next=/inbox', domain: 'login.example.com' }, contextAction: { kind: 'task', title: 'Sign in' } }),
    notice('t9'),
    notice('t8'),
  ]);
  const card = page.getByTestId('new-mail-card');
  await card.getByText('· 1 more').waitFor();
  const signIn = card.getByRole('button', { name: 'Sign in · login.example.com' });
  await signIn.waitFor();
  assert.equal(await card.getByRole('button', { name: 'Create task' }).count(), 0);
  assert.match(await card.getByRole('button', { name: 'Open email' }).getAttribute('class'), /btn-secondary/);
  await signIn.click();
  const opened = await eventually(async () => (await browser.calls()).find((c) => c.command === 'shell:open_url'));
  assert.deepEqual(opened.args, { url: 'https://login.example.com/magic?next=/inbox' });
});

test('a refused link leaves the context action; 60 notices leave 50', async () => {
  const many = Array.from({ length: 60 }, (_, i) => notice(`t${100 + i}`));
  many[0] = notice('t100', { authLink: { url: 'https://printer.local/x', domain: 'printer.local' }, contextAction: { kind: 'task' }, subject: '' });
  await openWithMail(many);
  const card = page.getByTestId('new-mail-card');
  await card.getByText('· 49 more').waitFor();
  await card.getByRole('button', { name: 'Create task' }).click();
  // No title and no subject: the task is proposed as "Follow up".
  assert.equal(await page.getByRole('dialog').getByLabel('Title').inputValue(), 'Follow up');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await card.getByText('· 48 more').waitFor();
  await card.getByRole('button', { name: 'Dismiss' }).click();
  await eventually(async () => (await card.count()) === 0, 5_000, 'the card to leave');
});
