// Quitting the program from the mail window against real mail: a move still inside its undo time
// is sent first, and the page tells the program it may quit only once every move being sent has
// been answered; otherwise the conversation would be back where it was at the next start.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let mail;
let browser;
let page;
let desktop;

const message = (subject) =>
  [
    'From: Bob <bob@example.com>',
    `To: ${mailUser.email}`,
    `Subject: ${subject}`,
    `Message-ID: <${subject.replace(/\W+/g, '-')}@example.com>`,
    'Date: Tue, 01 Dec 2026 09:30:00 +0000',
    'Content-Type: text/plain; charset=utf-8',
    '',
    'Hello.',
    '',
  ].join('\r\n');

const subjects = ['Trashed just before quitting', 'Trashed a while before quitting'];

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin });
  for (const s of subjects) await mail.deliver(message(s));
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  page = browser.page;
  desktop = browser.desktop;
  page.setDefaultTimeout(20_000);
  await page.goto(`${pages.origin}/`);
  for (const s of subjects) await row(s).waitFor();
  await desktop.waitForListeners(['quit-requested']);
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

const row = (subject) => page.locator('button[data-thread-id]', { hasText: subject });
const subjectsIn = async (folder) => (await mail.folder(folder)).map((m) => m.raw.match(/^Subject: (.*)$/m)?.[1].trim());

/** Holds every move the page sends until released; `asked` resolves with the first one. */
async function holdMoves() {
  let release;
  const released = new Promise((r) => (release = r));
  let asked;
  const seen = new Promise((r) => (asked = r));
  await page.route('**/threads/*/move', async (route) => {
    asked(route.request().url());
    await released;
    await route.continue();
  });
  return { seen, release };
}

/** The quit answers the page gave since `since` events, once its microtasks have all run. */
async function quitAnswers(since) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return (await desktop.emitted()).slice(since).map((e) => e.event).filter((e) => e.startsWith('quit-'));
}

async function trash(subject) {
  await row(subject).click();
  await page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Move to Trash' }).click();
  await row(subject).waitFor({ state: 'detached' });
}

async function quitWaitsFor(move, subject, since) {
  assert.deepEqual(await quitAnswers(since), [], 'the page answered while the move was still being sent');
  move.release();
  await eventually(async () => (await quitAnswers(since)).length > 0, 15_000, 'the quit answer');
  assert.deepEqual(await quitAnswers(since), ['quit-ready']);
  await eventually(async () => (await subjectsIn('Trash')).includes(subject), 15_000, 'the conversation in Trash on the server');
  await page.unrouteAll({ behavior: 'wait' });
}

test('a move still inside its undo time is sent when quitting, and the quit waits for its answer', async () => {
  const subject = subjects[0];
  const move = await holdMoves();
  await trash(subject);
  await page.getByRole('button', { name: 'Undo last email action' }).waitFor();
  const since = (await desktop.emitted()).length;
  await desktop.raise('quit-requested');
  assert.match(await move.seen, /\/move$/);
  await quitWaitsFor(move, subject, since);
});

test('quitting waits for a move its undo time already sent', async () => {
  const subject = subjects[1];
  const move = await holdMoves();
  await trash(subject);
  // The move goes out by itself once its undo time is over.
  await move.seen;
  const since = (await desktop.emitted()).length;
  await desktop.raise('quit-requested');
  await quitWaitsFor(move, subject, since);
});
