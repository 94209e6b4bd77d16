// The row a shortcut acts on is the row the list draws as its target, on a real IMAP account:
// with the pointer held still while an action takes its row away, the list scrolls under it, and
// new mail arrives above it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { drawnAsPointed, rowAtPoint } from './support/pointedRows.mjs';
import { accountSettings, mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let mail;
let browser;
let page;

const message = (n, subject) =>
  [
    `From: Sender ${n} <s${n}@example.com>`,
    `To: ${mailUser.email}`,
    `Subject: ${subject}`,
    `Message-ID: <row${n}@example.com>`,
    `Date: Tue, 01 Dec 2026 ${String(8 + Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}:00 +0000`,
    'Content-Type: text/plain; charset=utf-8',
    '',
    `Message ${n}.`,
    '',
  ].join('\r\n');

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin, account: false });
  // More conversations than the list shows at once, so that it scrolls.
  for (let n = 0; n < 20; n++) await mail.deliver(message(n, `Conversation ${n}`));
  const account = (await mail.engine.request('POST', '/accounts', accountSettings(mail))).body;
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  page = browser.page;
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${pages.origin}/`);
  await page.locator(`button[data-account-id="${account.id}"]`).click();
  await page.locator('button[data-thread-id]', { hasText: 'Conversation 19' }).waitFor();
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

const row = (id) => page.locator(`button[data-thread-id="${id}"]`);
const listIds = () => page.locator('button[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.dataset.threadId));
const selectedId = () => page.locator('button[data-thread-id][aria-current="true"]').getAttribute('data-thread-id');
const flags = async (id) => ({ unread: await row(id).getAttribute('data-unread'), starred: await row(id).getAttribute('data-starred') });

test('with the pointer held still, a shortcut acts on the row drawn under it, after every action, scroll and arrival of mail', async () => {
  const list = page.getByTestId('thread-list');
  // The open conversation lies below the rows in sight: a shortcut that missed the row under the
  // pointer would act on it unseen.
  const open = (await listIds())[12];
  await row(open).click();
  await eventually(async () => (await selectedId()) === open, 5_000, 'the conversation open');
  await list.evaluate((e) => (e.scrollTop = 0));
  const box = await list.boundingBox();
  // The middle of the second row, right of the day labels; the pointer stays there.
  const x = box.x + 250;
  const y = box.y + 4 + 104 + 52;
  await page.mouse.move(x, y);

  const scrollTop = () => list.evaluate((e) => e.scrollTop);
  const gone = (id) => async () => (await row(id).count()) === 0;
  const flipped = (id, flag, was) => async () => (await flags(id))[flag] !== was[flag];
  const steps = [
    { name: 'Delete trashes the row under the pointer', key: 'Delete', done: gone },
    { name: 'Delete again trashes the row that came under the pointer', key: 'Delete', done: gone },
    {
      name: 'after a scroll, Ctrl+S stars the row the scroll brought under the pointer',
      before: async () => {
        await page.mouse.wheel(0, 150);
        await eventually(async () => (await scrollTop()) >= 150, 5_000, 'the list scrolled');
      },
      key: 'Control+s',
      done: (id, was) => flipped(id, 'starred', was),
    },
    {
      name: 'after a scroll back to the top, Ctrl+E archives the row under the pointer',
      before: async () => {
        await page.mouse.wheel(0, -2_000);
        await eventually(async () => (await scrollTop()) === 0, 5_000, 'the list at its top');
      },
      key: 'Control+e',
      done: gone,
    },
    {
      name: 'after new mail arrived above, Ctrl+U marks the row now under the pointer',
      before: async () => {
        await mail.deliver(message(200, 'Just arrived'));
        await page.locator('button[data-thread-id]', { hasText: 'Just arrived' }).waitFor();
      },
      key: 'Control+u',
      done: (id, was) => flipped(id, 'unread', was),
    },
    { name: 'and Delete after it trashes that row', key: 'Delete', done: gone },
  ];
  for (const step of steps) {
    await step.before?.();
    // One row is drawn as pointed at, and it is the row under the pointer.
    const target = await eventually(
      async () => {
        const [drawn, under] = await Promise.all([drawnAsPointed(page), rowAtPoint(page, x, y)]);
        return drawn.length === 1 && drawn[0] === under && under;
      },
      5_000,
      `${step.name}: the row under the pointer drawn as pointed at`,
    );
    const was = await flags(target);
    await page.keyboard.press(step.key);
    await eventually(step.done(target, was), 5_000, step.name);
    assert.equal(await selectedId(), open, `${step.name}: the open conversation stays`);
  }
  assert.deepEqual(browser.problems, []);
});
