// The mail list against a real IMAP server: the folder tree as the server gives it, and new mail
// arriving while the list is at its top.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { accountSettings, mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let mail;
let account;
let browser;
let page;

const message = (n, subject) =>
  [
    'From: Bob <bob@example.com>',
    `To: ${mailUser.email}`,
    `Subject: ${subject}`,
    `Message-ID: <m${n}@example.com>`,
    `Date: Tue, 01 Dec 2026 ${String(8 + Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}:00 +0000`,
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Message ${n}.`,
    '',
  ].join('\r\n');

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin, account: false });
  // Two folders named alike under parents that were never made themselves.
  for (const path of ['Lists/dev', 'Projects/alpha', 'Projects/dev']) await mail.createFolder(path);
  // More conversations than the list shows at once, so that it can scroll.
  for (let n = 0; n < 14; n++) await mail.deliver(message(n, `Earlier message ${n}`));
  account = (await mail.engine.request('POST', '/accounts', accountSettings(mail))).body;
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  page = browser.page;
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${pages.origin}/`);
  await page.locator(`button[data-account-id="${account.id}"]`).click();
  await row('Earlier message 13').waitFor();
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

const row = (subject) => page.locator('button[data-thread-id]', { hasText: subject });
const scroller = () => page.getByRole('region', { name: 'Messages' }).locator('.overflow-y-auto').first();

test('the folder tree keeps the server hierarchy; a parent that holds only folders cannot be opened', async () => {
  await page.locator('button[aria-controls="folder-menu"]').click();
  const menu = page.locator('#folder-menu');
  await menu.waitFor();
  // In menu order: each parent followed by its children, one rem further in per level.
  const tree = await menu.locator('[data-folder-node], button').evaluateAll((items) =>
    items.map((e) => [e.textContent.trim(), e.tagName === 'BUTTON', parseFloat(getComputedStyle(e).paddingLeft)]),
  );
  const folders = tree.slice(tree.findIndex(([name]) => name === 'Lists'));
  assert.deepEqual(folders, [
    ['Lists', false, 8],
    ['dev', true, 24],
    ['Projects', false, 8],
    ['alpha', true, 24],
    ['dev', true, 24],
  ]);
  // The second "dev" is the one under Projects, and it opens.
  await menu.getByRole('button', { name: 'dev' }).nth(1).click();
  await page.getByText('No messages').waitFor();
  assert.equal(await page.locator('button[aria-controls="folder-menu"]').textContent().then((t) => t.trim()), 'dev');
  await page.locator('button[aria-controls="folder-menu"]').click();
  await menu.getByRole('button', { name: /^Inbox/ }).click();
  await row('Earlier message 13').waitFor();
});

test('new mail arriving while the list is at its top shows at the top, and the list stays there', async () => {
  const list = scroller();
  assert.ok(await list.evaluate((e) => e.scrollHeight > e.clientHeight), 'the list scrolls');
  assert.equal(await list.evaluate((e) => e.scrollTop), 0);
  await mail.deliver(message(200, 'Just arrived'));
  await row('Just arrived').waitFor();
  const first = await page.locator('button[data-thread-id]').first().textContent();
  assert.match(first, /Just arrived/);
  assert.equal(await list.evaluate((e) => e.scrollTop), 0);
  const [rowBox, listBox] = await Promise.all([row('Just arrived'), list].map((l) => l.evaluate((e) => e.getBoundingClientRect().toJSON())));
  assert.ok(rowBox.top >= listBox.top && rowBox.bottom <= listBox.bottom, 'the new row in sight');
});
