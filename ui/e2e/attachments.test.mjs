// Saving an attachment against real mail: the name shown is the name the file is saved under, and
// a folder that cannot take the file is told in the engine's words, above the message's actions.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');
const scratch = mkdtempSync(join(tmpdir(), 'velmora-attachments-'));
// The engine saves into this folder, which is not there until a test makes it.
const downloads = join(scratch, 'Downloads');

// Names padded until their real extension would fall out of sight.
const padded = [
  ['no-break spaces', '\u00A0'.repeat(80)],
  ['em spaces', '\u2003'.repeat(40)],
  ['zero-width spaces and spaces', '\u200B \u3000'.repeat(30)],
];

/** A message from Dana with one attachment; the name travels as RFC 2231 UTF-8. */
function withAttachment({ id, subject, filename, lines = 1 }) {
  const encodedSubject = `=?utf-8?b?${Buffer.from(subject).toString('base64')}?=`;
  return [
    'From: Dana <dana@example.com>',
    `To: ${mailUser.email}`,
    `Subject: ${encodedSubject}`,
    `Message-ID: <${id}@example.com>`,
    'Date: Tue, 01 Dec 2026 09:30:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=utf-8',
    '',
    ...Array.from({ length: lines }, (_, i) => `Line ${i + 1} of the figures.`),
    '--b1',
    'Content-Type: application/octet-stream',
    `Content-Disposition: attachment; filename*=utf-8''${encodeURIComponent(filename)}`,
    'Content-Transfer-Encoding: base64',
    '',
    Buffer.from('%PDF-1.4 figures').toString('base64'),
    '--b1--',
    '',
  ].join('\r\n');
}

let pages;
let mail;
let browser;
let page;

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin, env: { VELMORA_DOWNLOADS: downloads } });
  // Long enough that the reader scrolls to reach the message's actions.
  await mail.deliver(withAttachment({ id: 'figures', subject: 'Quarterly figures', filename: 'figures.pdf', lines: 120 }));
  await mail.deliver(withAttachment({ id: 'invoice', subject: 'Invoice \u202Egnp.exe', filename: 'invoice\u202Efdp.exe' }));
  for (const [id, padding] of padded)
    await mail.deliver(withAttachment({ id, subject: `Padded with ${id}`, filename: `invoice.pdf${padding}.sh` }));
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  page = browser.page;
  page.setDefaultTimeout(20_000);
  await page.goto(`${pages.origin}/`);
  await row('Quarterly figures').waitFor();
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const row = (subject) => page.locator(`button[data-thread-id^="${mail.account.id}/"]`, { hasText: subject });
const attachment = (name) => page.getByRole('list', { name: 'Attachments' }).getByRole('button', { name });

test("a folder that cannot take the file is told in the engine's words with a remedy, above the message's actions", async () => {
  await row('Quarterly figures').click();
  await attachment('figures.pdf').click();
  const bar = page.getByTestId('error-bar');
  await bar.waitFor();
  assert.equal(
    (await bar.locator('.text-danger').textContent()).trim(),
    `Couldn't save "figures.pdf" in ${downloads}: the folder doesn't exist. Choose another Downloads folder in your desktop's settings, or make this one writable, then open the attachment again.`,
  );
  // The panes make room for the bar once it has been laid out; measure after that, and take the
  // bar and the actions in one step of the page so that nothing moves between the two.
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--error-room') !== '');
  const { barTop, actionEnds } = await page.evaluate(() => {
    const isAction = (b) => /^\s*(Reply|Reply All|Forward)\s*$/.test(b.textContent ?? '');
    const actions = [...document.querySelectorAll('button.btn-secondary')].filter(isAction);
    // At the end of the conversation, its Reply and Forward buttons stand clear of the bar.
    let pane = actions.at(-1)?.parentElement;
    while (pane && !/(auto|scroll)/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
    if (pane) pane.scrollTop = pane.scrollHeight;
    return {
      barTop: document.querySelector('[data-testid="error-bar"]').getBoundingClientRect().top,
      actionEnds: actions.map((a) => a.getBoundingClientRect().bottom),
    };
  });
  // The actions under the last message: Reply, Reply All where offered, Forward.
  assert.ok(actionEnds.length >= 2);
  for (const end of actionEnds) {
    assert.ok(end <= barTop, `an action ends at ${end}, the bar starts at ${barTop}`);
  }
});

test('mail arriving after a failed save leaves its sentence in view', async () => {
  const bar = page.getByTestId('error-bar');
  await bar.waitFor();
  const told = await bar.locator('.text-danger').textContent();
  await mail.deliver(withAttachment({ id: 'later', subject: 'Arrived after the failed save', filename: 'later.pdf' }));
  // The list shows the new mail once the page has refreshed it.
  await row('Arrived after the failed save').waitFor();
  assert.equal(await bar.locator('.text-danger').textContent(), told);
});

test('a composer opened after a failed save is not covered by its sentence, in a wide window or a narrow one', async () => {
  const bar = page.getByTestId('error-bar');
  await bar.waitFor();
  const composer = page.getByRole('form', { name: 'New message' });
  await page.getByRole('button', { name: 'New message' }).click();
  await composer.waitFor();
  try {
    for (const viewport of [{ width: 1200, height: 800 }, { width: 800, height: 700 }]) {
      await page.setViewportSize(viewport);
      // Both measured in one step of the page, once its opening transition is over.
      await page.waitForFunction(() => document.querySelector('form[aria-label="New message"]').getAnimations().length === 0);
      const [b, c] = await page.evaluate(() =>
        ['[data-testid="error-bar"]', 'form[aria-label="New message"]'].map((q) => document.querySelector(q).getBoundingClientRect().toJSON()),
      );
      const apart = b.right <= c.left || b.bottom <= c.top || b.left >= c.right || b.top >= c.bottom;
      assert.ok(apart, `${viewport.width} px wide: the bar ${JSON.stringify(b)} over the composer ${JSON.stringify(c)}`);
      assert.ok(b.left >= 0 && b.top >= 0 && b.right <= viewport.width, `${viewport.width} px wide: the bar ${JSON.stringify(b)} in the window`);
      assert.ok(b.width >= 250, `${viewport.width} px wide: the bar is ${b.width} px wide`);
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.keyboard.press('Escape');
    await composer.waitFor({ state: 'detached' });
  }
});

test('an attachment named with a right-to-left override is shown by the name it is saved under', async () => {
  mkdirSync(downloads, { recursive: true });
  await row('Invoice').click();
  // The subject keeps its letters in their order too.
  await page.getByTestId('subject').getByText('Invoice gnp.exe', { exact: true }).waitFor();
  const shown = await page.getByTestId('attachment-name').textContent();
  assert.equal(shown, 'invoice fdp.exe');
  await attachment(shown).click();
  const saved = await eventually(() => readdirSync(downloads).length > 0 && readdirSync(downloads), 10_000, 'the saved file');
  assert.deepEqual(saved, [shown]);
  // A save that worked clears the line of the one that failed.
  await page.getByTestId('error-bar').waitFor({ state: 'detached' });
});

test('a name padded with blank or invisible characters shows its real extension and is saved as shown', async () => {
  for (const [id] of padded) {
    await row(`Padded with ${id}`).click();
    const name = page.getByTestId('attachment-name');
    await name.waitFor();
    assert.equal(await name.textContent(), 'invoice.pdf .sh', id);
    const before = new Set(readdirSync(downloads));
    await attachment('invoice.pdf .sh').click();
    const added = () => readdirSync(downloads).filter((f) => !before.has(f));
    const saved = await eventually(() => added().length > 0 && added(), 10_000, 'the saved file');
    // The first copy has the name shown; the next, beside it, is told by the name it got.
    if (id === padded[0][0]) {
      assert.deepEqual(saved, ['invoice.pdf .sh']);
      assert.equal(await page.getByRole('status').filter({ hasText: 'Saved as' }).count(), 0);
    } else {
      assert.equal(saved.length, 1);
      const told = page.getByRole('status').filter({ hasText: 'Saved as' });
      await told.waitFor();
      assert.equal(await told.textContent(), `Saved as "${saved[0]}"`);
    }
  }
});

test('a name too long for its button loses its middle, never its extension, and the tooltip has it whole', async () => {
  const long = `Quarterly figures for the board meeting of ${'December '.repeat(6)}final.pdf.sh`;
  await mail.deliver(withAttachment({ id: 'long-name', subject: 'A long attachment name', filename: long }));
  await row('A long attachment name').click();
  const name = page.getByTestId('attachment-name');
  await name.waitFor();
  const shown = await name.textContent();
  assert.ok(shown.length < long.length && shown.startsWith('Quarterly') && shown.includes('…') && shown.endsWith('.pdf.sh'), shown);
  const button = page.getByRole('list', { name: 'Attachments' }).getByRole('button');
  assert.equal(await button.getAttribute('title'), `${long}\nSave to Downloads and show it`);
  // What the button shows of the name lies within it: no edge cuts off the extension.
  const [nameBox, buttonBox] = [await name.boundingBox(), await button.boundingBox()];
  assert.ok(nameBox.x + nameBox.width <= buttonBox.x + buttonBox.width, JSON.stringify({ nameBox, buttonBox }));
});
