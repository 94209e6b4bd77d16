// The composer against real mail: drafts land in Dovecot's Drafts folder, replies quote the
// original under the signature, and sent mail reaches the SMTP server intact.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { accountSettings, startRealMail, mailUser } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');
const attachmentBytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) % 256));

function message({ id, from, to, cc = '', subject, body, attachment = false, date = 'Tue, 01 Dec 2026 09:30:00 +0000', inReplyTo = '' }) {
  const head = [
    `From: ${from}`,
    `To: ${to}`,
    ...(cc ? [`Cc: ${cc}`] : []),
    `Subject: ${subject}`,
    `Message-ID: <${id}@example.com>`,
    ...(inReplyTo ? [`In-Reply-To: <${inReplyTo}@example.com>`, `References: <${inReplyTo}@example.com>`] : []),
    `Date: ${date}`,
    'MIME-Version: 1.0',
  ];
  if (!attachment) return [...head, 'Content-Type: text/plain; charset=utf-8', '', body, ''].join('\r\n');
  return [
    ...head,
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/plain; charset=utf-8',
    '',
    body,
    '--b1',
    'Content-Type: application/octet-stream; name="figures.bin"',
    'Content-Disposition: attachment; filename="figures.bin"',
    'Content-Transfer-Encoding: base64',
    '',
    attachmentBytes.toString('base64').replace(/.{76}/g, '$&\r\n'),
    '--b1--',
    '',
  ].join('\r\n');
}

/** The decoded Subject header of a raw message (encoded words in UTF-8). */
function subjectOf(raw) {
  const m = raw.match(/^Subject:(.*(?:\r?\n[ \t].*)*)/im);
  if (!m) return '';
  return m[1]
    .replace(/\r?\n[ \t]/g, ' ')
    .replace(/\?=\s+=\?/g, '?==?')
    .replace(/=\?utf-8\?([bq])\?([^?]*)\?=/gi, (_, enc, text) =>
      enc.toLowerCase() === 'b'
        ? Buffer.from(text, 'base64').toString('utf8')
        : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8'),
    )
    .trim();
}

// Reply All answers the sender and the To recipients, keeps the Cc recipients in Cc, and never
// writes to the user; the reader offers it only when that reaches more than one person.
const ann = 'Ann <ann@example.com>';
const bob = 'Bob <bob@example.com>';
const cat = 'Cat <cat@example.com>';
const alice = `Alice <${mailUser.email}>`;
const replyAllCases = [
  { subject: 'Cc only', message: { from: ann, to: alice, cc: cat }, to: 'Ann <ann@example.com>', cc: 'Cat <cat@example.com>' },
  { subject: 'To and Cc', message: { from: ann, to: `${alice}, ${bob}`, cc: cat }, to: 'Ann <ann@example.com>, Bob <bob@example.com>', cc: 'Cat <cat@example.com>' },
  { subject: 'The user in Cc', message: { from: ann, to: bob, cc: `${alice}, ${cat}` }, to: 'Ann <ann@example.com>, Bob <bob@example.com>', cc: 'Cat <cat@example.com>' },
  { subject: 'The user as sender', message: { from: alice, to: ann, cc: bob }, to: 'Ann <ann@example.com>', cc: 'Bob <bob@example.com>' },
  { subject: 'Only to the user', message: { from: ann, to: alice }, to: 'Ann <ann@example.com>', cc: '', offered: false },
];

// A closed row's menu decides as its reader does, from the message Reply All answers: the Cc
// recipients count, and the people of earlier messages do not.
const jack = 'Jack <jack@example.com>';
const kim = 'Kim <kim@example.com>';
const closedRowCases = [
  {
    subject: 'Two in Cc',
    messages: [{ id: 'two-in-cc', from: ann, to: alice, cc: `${bob}, ${cat}` }],
    to: 'Ann <ann@example.com>',
    cc: 'Bob <bob@example.com>, Cat <cat@example.com>',
  },
  {
    subject: 'Budget for March',
    messages: [
      { id: 'budget-1', from: jack, to: `${alice}, ${kim}`, date: 'Tue, 01 Dec 2026 08:00:00 +0000' },
      { id: 'budget-2', from: kim, to: alice, subject: 'Re: Budget for March', inReplyTo: 'budget-1', date: 'Tue, 01 Dec 2026 10:00:00 +0000' },
    ],
    to: 'Kim <kim@example.com>',
    cc: '',
    offered: false,
  },
];

let pages;
let mail;
let browser;
let page;
let work;
let requests = [];
const signature = 'Alice Example\nExample Ltd';
const workSignature = 'Alice at work';

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin });
  await mail.deliver(
    message({ id: 'plans', from: 'Bob <bob@example.com>', to: `Alice <${mailUser.email}>, Carol <carol@example.com>`, cc: 'ALICE@Example.com', subject: 'Plans for Friday', body: 'Shall we meet?\n\nBob' }),
  );
  await mail.deliver(
    message({ id: 'report', from: 'Dana <dana@example.com>', to: mailUser.email, subject: 'Quarterly figures', body: 'Attached.', attachment: true }),
  );
  for (const c of replyAllCases) await mail.deliver(message({ id: c.subject.replace(/\W+/g, '-'), subject: c.subject, body: 'Hello all.', ...c.message }));
  for (const c of closedRowCases) for (const m of c.messages) await mail.deliver(message({ subject: c.subject, body: 'Hello.', ...m }));
  // A second sending account (the same mailbox under another name) to switch to.
  // The same mailbox again would be refused as an account already added: another address makes
  // it an account of its own on the same server.
  work = (await mail.engine.request('POST', '/accounts', { ...accountSettings(mail, { name: 'Alice Work' }), email: 'alice.work@example.com' })).body;
  browser = await openBrowser({
    engine: { url: mail.engine.url, token: mail.engine.token },
    storage: { 'velmora.settings': JSON.stringify({ signatures: { [mail.account.id]: signature, [work.id]: workSignature } }) },
  });
  page = browser.page;
  page.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  page.setDefaultTimeout(20_000);
  await page.goto(`${pages.origin}/`);
  // Both accounts read one mailbox: the first account alone keeps each conversation once.
  await page.locator(`button[data-account-id="${mail.account.id}"]`).click();
  await row('Plans for Friday').waitFor();
  await row('Quarterly figures').waitFor();
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

const row = (subject) => page.locator(`button[data-thread-id^="${mail.account.id}/"]`, { hasText: subject });
const composer = () => page.getByRole('form', { name: 'New message' });
const field = (name) => composer().getByLabel(name, { exact: true });

async function chooseFolder(name) {
  await page.locator('button[aria-controls="folder-menu"]').click();
  await page.locator('#folder-menu button', { hasText: name }).first().click();
}

async function drafts() {
  return mail.folder('Drafts');
}

describe('drafts', () => {
  test('Escape saves the draft on the server; reopened and edited, one draft remains; sent, none', async () => {
    await page.getByRole('button', { name: 'New message' }).click();
    await field('To').fill('bob@example.com');
    await field('Subject').fill('Lunch on Monday');
    await field('Message').press('Control+Home');
    await field('Message').type('Are you free?');
    await page.keyboard.press('Escape');
    await composer().waitFor({ state: 'detached' });
    const saved = await eventually(async () => (await drafts()).length === 1 && (await drafts())[0], 15_000, 'the draft on the server');
    assert.equal(subjectOf(saved.raw), 'Lunch on Monday');
    assert.match(saved.raw, /Are you free\?/);
    assert.match(saved.flags, /D/);

    await chooseFolder('Drafts');
    await row('Lunch on Monday').click();
    await page.getByRole('button', { name: 'Edit draft' }).click();
    // A reopened draft gets no second signature.
    assert.equal((await field('Message').inputValue()).split('-- \n').length, 2);
    await field('Subject').fill('Lunch on Tuesday');
    await page.getByRole('button', { name: 'Close and save draft' }).click();
    await composer().waitFor({ state: 'detached' });
    await eventually(async () => {
      const now = await drafts();
      return now.length === 1 && subjectOf(now[0].raw) === 'Lunch on Tuesday';
    }, 15_000, 'exactly one, edited draft');

    await row('Lunch on Tuesday').click();
    await page.getByRole('button', { name: 'Edit draft' }).click();
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await composer().waitFor({ state: 'detached' });
    await eventually(async () => (await mail.sent()).some((m) => subjectOf(m.raw) === 'Lunch on Tuesday'), 15_000, 'the sent message');
    await eventually(async () => (await drafts()).length === 0, 15_000, 'the draft removed after sending');
    await chooseFolder('Inbox');
  });
});

describe('a draft that cannot be saved', () => {
  // Closing saves the draft; when that fails the composition stays open with its text and why.
  for (const { why, failSave, shown } of [
    {
      why: 'its account was removed meanwhile',
      failSave: async () => {
        const settings = { ...accountSettings(mail, { name: 'Alice Gone' }), email: 'alice.gone@example.com' };
        const gone = (await mail.engine.request('POST', '/accounts', settings)).body;
        await page.keyboard.press('Control+n');
        // Offered once the page has heard of the new account.
        await field('From').selectOption(gone.id);
        assert.equal((await mail.engine.request('DELETE', `/accounts/${gone.id}`)).status, 204);
      },
      shown: 'That account was removed. Choose another one.',
    },
    {
      why: 'the engine cannot be reached',
      failSave: async () => {
        await page.route('**/drafts', (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()));
        await page.keyboard.press('Control+n');
      },
      shown: "Couldn't reach the mail engine. Try again, or restart Brisel if it keeps happening.",
    },
  ]) {
    test(`closing keeps the composition and says why when ${why}`, async () => {
      const known = browser.problems.length;
      await failSave();
      await field('To').fill('bob@example.com');
      await field('Subject').fill('Not saved');
      await page.getByRole('button', { name: 'Close and save draft' }).click();
      await composer().getByRole('alert').getByText(shown).waitFor();
      assert.equal(await field('Subject').inputValue(), 'Not saved');
      assert.equal(await field('To').inputValue(), 'bob@example.com');
      await page.unrouteAll();
      await page.getByRole('button', { name: 'Discard draft' }).click();
      await composer().waitFor({ state: 'detached' });
      assert.deepEqual(await drafts(), []);
      // The browser reports the refused save as a failed load; that is all that went wrong.
      assert.deepEqual(browser.problems.slice(known).filter((p) => !/status of 404|net::ERR_FAILED/.test(p)), []);
      browser.problems.splice(known);
    });
  }
});

describe('quitting with a draft that cannot be saved', () => {
  // The program asks the page before it quits; a composition that could not be saved keeps it
  // running, and the composer says why and offers to keep writing or to quit and discard it.
  test('the composition stays with the reason and the choice; discarding it quits', async () => {
    const known = browser.problems.length;
    const desktop = browser.desktop;
    await page.route('**/drafts', (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()));
    await page.keyboard.press('Control+n');
    await field('To').fill('bob@example.com');
    await field('Subject').fill('Written before quitting');
    const choice = composer().getByRole('group', { name: 'Quitting' });
    const answers = async (since) => (await desktop.emitted()).slice(since).map((e) => e.event);

    let since = (await desktop.emitted()).length;
    await desktop.raise('quit-requested');
    await choice.waitFor();
    assert.deepEqual(await answers(since), ['quit-held', 'quit-cancelled']);
    await composer().getByRole('alert').getByText("Couldn't reach the mail engine. Try again, or restart Brisel if it keeps happening.").waitFor();
    assert.equal(await choice.getByRole('button', { name: 'Keep writing' }).evaluate((b) => document.activeElement === b), true);
    await choice.getByRole('button', { name: 'Keep writing' }).click();
    await choice.waitFor({ state: 'detached' });
    // A quit the program would try again by itself, its terminal gone, is given up.
    await eventually(async () => (await answers(since)).includes('quit-withdrawn'), 10_000, 'keeping on writing told to the program');
    assert.equal(await field('Subject').inputValue(), 'Written before quitting');
    assert.equal(await field('To').inputValue(), 'bob@example.com');
    assert.deepEqual(await desktop.calls('shell:quit'), []);

    since = (await desktop.emitted()).length;
    await desktop.raise('quit-requested');
    await choice.getByRole('button', { name: 'Quit and discard' }).click();
    await composer().waitFor({ state: 'detached' });
    await desktop.waitForCall('shell:quit');
    assert.deepEqual(await answers(since), ['quit-held', 'quit-cancelled']);
    await page.unrouteAll();
    assert.deepEqual(await drafts(), []);
    assert.deepEqual(browser.problems.slice(known).filter((p) => !/net::ERR_FAILED/.test(p)), []);
    browser.problems.splice(known);
  });
});

describe('quitting after the terminal hung up', () => {
  // The program tries again every few seconds by itself, asking quietly: someone may be typing in
  // the window meanwhile, and every key must reach the message.
  test('the tries leave the keyboard in the message; typing there keeps writing, and the choice stays away', async () => {
    const known = browser.problems.length;
    const desktop = browser.desktop;
    await page.route('**/drafts', (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()));
    await page.keyboard.press('Control+n');
    await field('To').fill('bob@example.com');
    await field('Message').fill('Before. ');
    const choice = composer().getByRole('group', { name: 'Quitting' });
    const answers = async (since) => (await desktop.emitted()).slice(since).filter((e) => e.event.startsWith('quit-'));
    const inMessage = () => field('Message').evaluate((t) => document.activeElement === t);
    const quits = (await desktop.calls('shell:quit')).length;

    let since = (await desktop.emitted()).length;
    await desktop.raise('quit-requested', { quietly: true });
    await choice.waitFor();
    assert.deepEqual((await answers(since)).map((e) => [e.event, e.payload?.message ?? null]), [
      ['quit-held', true],
      ['quit-cancelled', null],
    ]);
    assert.equal(await inMessage(), true, 'a quiet try moved the keyboard');
    // Keys typed while the tries go on, spaces among them, all reach the message.
    since = (await desktop.emitted()).length;
    await page.keyboard.type('typed during the tries ', { delay: 5 });
    await desktop.raise('quit-requested', { quietly: true });
    await page.keyboard.type('and after one.', { delay: 5 });
    await eventually(async () => (await answers(since)).some((e) => e.event === 'quit-cancelled'), 10_000, 'the answer to the try');
    assert.equal(await field('Message').inputValue(), 'Before. typed during the tries and after one.');
    assert.equal(await inMessage(), true);
    assert.equal(await choice.count(), 0, 'the choice came back over the message being typed');
    assert.ok((await answers(since)).some((e) => e.event === 'quit-withdrawn'), 'typing under the choice did not keep writing');
    assert.equal((await desktop.calls('shell:quit')).length, quits);

    await page.unrouteAll();
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
    assert.deepEqual(browser.problems.slice(known).filter((p) => !/net::ERR_FAILED/.test(p)), []);
    browser.problems.splice(known);
  });

  test('what is typed while the draft is being saved keeps the composition open, and closing again saves it all as one draft', async () => {
    let release;
    const released = new Promise((r) => (release = r));
    let asked;
    const seen = new Promise((r) => (asked = r));
    await page.route('**/drafts', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      asked();
      await released;
      await route.continue();
    });
    await page.keyboard.press('Control+n');
    await field('To').fill('bob@example.com');
    await field('Subject').fill('Typed on while saving');
    await field('Message').fill('First part.');
    await page.getByRole('button', { name: 'Close and save draft' }).click();
    await seen;
    await field('Message').focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Second part.');
    release();
    await eventually(async () => (await drafts()).length === 1, 15_000, 'the first save on the server');
    await page.unrouteAll({ behavior: 'wait' });
    assert.equal(await field('Message').inputValue(), 'First part. Second part.');
    await page.getByRole('button', { name: 'Close and save draft' }).click();
    await composer().waitFor({ state: 'detached' });
    await eventually(async () => {
      const now = await drafts();
      return now.length === 1 && now[0].raw.includes('Second part.');
    }, 15_000, 'one draft holding all that was typed');

    await chooseFolder('Drafts');
    await row('Typed on while saving').click();
    await page.getByRole('button', { name: 'Edit draft' }).click();
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
    await eventually(async () => (await drafts()).length === 0, 15_000, 'the draft deleted');
    await chooseFolder('Inbox');
  });
});

describe('replies', () => {
  test('a reply quotes the original under the signature', async () => {
    await row('Plans for Friday').click();
    await page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Reply', exact: true }).click();
    await composer().waitFor();
    assert.equal(await field('To').inputValue(), 'Bob <bob@example.com>');
    assert.equal(await field('Subject').inputValue(), 'Re: Plans for Friday');
    const body = await field('Message').inputValue();
    assert.match(body, /^\n\n-- \nAlice Example\nExample Ltd\n\nOn .+, Bob wrote:\n> Shall we meet\?\n>\n> Bob$/);
    // The caret waits above the signature, ready for the answer.
    assert.deepEqual(await field('Message').evaluate((t) => [document.activeElement === t, t.selectionStart]), [true, 0]);
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
  });

  test('Reply All leaves out the own address however it is written', async () => {
    await row('Plans for Friday').click();
    await page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Reply All' }).click();
    await composer().waitFor();
    const to = await field('To').inputValue();
    assert.match(to, /bob@example\.com/);
    assert.match(to, /carol@example\.com/);
    assert.doesNotMatch(to.toLowerCase(), /alice@example\.com/);
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
    // Discarding a composition never saved sends nothing to the server.
    assert.equal((await drafts()).length, 0);
  });
});

describe('reply all', () => {
  const readerReplyAll = () => page.locator('button.btn-secondary', { hasText: 'Reply All' });
  for (const c of replyAllCases) {
    test(`${c.subject}: the shortcut and the reader's button address the same people`, async () => {
      await row(c.subject).click();
      await page.getByRole('toolbar', { name: 'Conversation' }).waitFor();
      await page.getByRole('button', { name: 'Forward', exact: true }).last().waitFor();
      assert.equal(await readerReplyAll().count(), c.offered === false ? 0 : 1);
      // The row's menu lists it where the reader shows it.
      await page.evaluate(() => {
        window.__menuTexts = undefined;
        window.__chooseMenuItem = (items) => void (window.__menuTexts = items.map((i) => i.text));
      });
      await row(c.subject).click({ button: 'right' });
      const listed = await eventually(() => page.evaluate(() => window.__menuTexts), 5_000, 'the row menu');
      assert.equal(listed.includes('Reply All'), c.offered !== false, `the row menu: ${listed.join(', ')}`);
      const ways = [async () => page.keyboard.press('Control+Shift+R')];
      if (c.offered !== false) ways.push(() => readerReplyAll().click());
      for (const open of ways) {
        await open();
        await composer().waitFor();
        assert.deepEqual([await field('To').inputValue(), await field('Cc').inputValue()], [c.to, c.cc]);
        await page.getByRole('button', { name: 'Discard draft' }).click();
        await composer().waitFor({ state: 'detached' });
      }
    });
  }
});

describe('reply all from a closed row', () => {
  const readerReplyAll = () => page.locator('button.btn-secondary', { hasText: 'Reply All' });
  const toolbarReplyAll = () => page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Reply All' });

  /** The texts of a row's menu, choosing `choose` when it is listed. */
  async function rowMenu(subject, choose) {
    await page.evaluate((choose) => {
      window.__menuTexts = undefined;
      window.__chooseMenuItem = (items) => {
        window.__menuTexts = items.map((i) => i.text);
        return items.find((i) => i.text === choose)?.id ?? null;
      };
    }, choose);
    await row(subject).click({ button: 'right' });
    return eventually(() => page.evaluate(() => window.__menuTexts), 5_000, 'the row menu');
  }

  async function addressed() {
    await composer().waitFor();
    const fields = [await field('To').inputValue(), await field('Cc').inputValue()];
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
    return fields;
  }

  for (const c of closedRowCases) {
    test(`${c.subject}: the row's menu offers Reply All as the reader does, to the same people`, async () => {
      // Another conversation is open: the row has only what the list holds of its own.
      await row('Plans for Friday').click();
      await page.getByTestId('subject').getByText('Plans for Friday').waitFor();
      const listed = await rowMenu(c.subject, 'Reply All');
      assert.equal(listed.includes('Reply All'), c.offered !== false, `the row menu: ${listed.join(', ')}`);
      if (c.offered !== false) assert.deepEqual(await addressed(), [c.to, c.cc]);

      await row(c.subject).click();
      await page.getByTestId('subject').getByText(c.subject).waitFor();
      await page.getByRole('button', { name: 'Forward', exact: true }).last().waitFor();
      assert.equal(await readerReplyAll().count(), c.offered === false ? 0 : 1, "the reader's button");
      assert.equal(await toolbarReplyAll().count(), c.offered === false ? 0 : 1, "the reader's toolbar");
      await page.keyboard.press('Control+Shift+R');
      assert.deepEqual(await addressed(), [c.to, c.cc]);
    });
  }
});

describe('closing without changes', () => {
  const mailRequests = () => requests.filter((r) => /^(PUT|POST|DELETE) \/(drafts|send)/.test(r));

  test('an untouched new message sends no request', async () => {
    requests = [];
    await page.keyboard.press('Control+n');
    await composer().waitFor();
    assert.equal(await field('Message').inputValue(), `\n\n-- \n${signature}`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'compose-to');
    await page.keyboard.press('Escape');
    await composer().waitFor({ state: 'detached' });
    assert.deepEqual(mailRequests(), []);
  });

  test('switching the sender of an untouched message swaps the signature and sends nothing', async () => {
    requests = [];
    await page.getByRole('button', { name: 'New message' }).click();
    await field('From').selectOption(work.id);
    assert.equal(await field('Message').inputValue(), `\n\n-- \n${workSignature}`);
    await page.getByRole('button', { name: 'Close and save draft' }).click();
    await composer().waitFor({ state: 'detached' });
    assert.deepEqual(mailRequests(), []);
  });

  test('Ctrl+Enter sends only from inside the composer', async () => {
    requests = [];
    await page.keyboard.press('Control+n');
    await field('To').fill('bob@example.com');
    await field('Subject').fill('Not yet');
    await page.getByLabel('Search messages').focus();
    // The key is handled, and a send would have begun, before the press returns: the composer
    // is not busy sending (its buttons are held while it is).
    await page.keyboard.press('Control+Enter');
    assert.equal(await composer().isVisible(), true);
    assert.equal(await composer().getByRole('button', { name: 'Discard draft' }).isEnabled(), true);
    assert.deepEqual(mailRequests(), []);
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
    assert.deepEqual(mailRequests(), []);
  });
});

describe('sending', () => {
  test('a forward with a non-ASCII subject carries the attachment intact', async () => {
    await row('Quarterly figures').click();
    await page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Forward' }).click();
    await composer().waitFor();
    await page.getByRole('list', { name: 'Attachments from the original' }).getByText('figures.bin').waitFor();
    await field('To').fill('erin@example.org');
    const subject = 'Fwd: Zahlen für Ärger – 数字';
    await field('Subject').fill(subject);
    await field('Message').press('Control+Enter');
    await composer().waitFor({ state: 'detached' });
    const sent = await eventually(async () => (await mail.sent()).find((m) => subjectOf(m.raw) === subject), 15_000, 'the forward');
    assert.deepEqual(sent.envelope.to, ['erin@example.org']);
    const part = sent.raw.split(/filename="?figures\.bin"?/)[1];
    assert.ok(part, 'the attachment part');
    const encoded = part.split(/\r?\n\r?\n/)[1].split(/\r?\n--/)[0].replace(/\s+/g, '');
    assert.deepEqual(Buffer.from(encoded, 'base64'), attachmentBytes);
    // A conversation whose draft was sent is gone; the page reading it again is answered 404.
    assert.deepEqual(browser.problems.filter((p) => !/status of 404/.test(p)), []);
  });

  test('a send with the outgoing mail server down names that server and keeps the composition', async () => {
    const server = await mail.anotherSmtp();
    const settings = { ...accountSettings(mail, { name: 'Alice Away' }), email: 'alice.away@example.com' };
    const away = (await mail.engine.request('POST', '/accounts', { ...settings, smtp: { ...settings.smtp, port: server.port } })).body;
    await server.stop();
    try {
      await page.keyboard.press('Control+n');
      // Offered once the page has heard of the new account.
      await field('From').selectOption(away.id);
      await field('To').fill('bob@example.com');
      await field('Subject').fill('While the server is down');
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await composer()
        .getByRole('alert')
        .getByText(
          `Couldn't connect to the outgoing mail server (127.0.0.1:${server.port}), so the message wasn't sent. Check your internet connection and try again later.`,
          { exact: true },
        )
        .waitFor();
      assert.equal(await field('Subject').inputValue(), 'While the server is down');
      await page.getByRole('button', { name: 'Discard draft' }).click();
      await composer().waitFor({ state: 'detached' });
    } finally {
      await mail.engine.request('DELETE', `/accounts/${away.id}`);
    }
  });

  test('sending from an account removed meanwhile says so and keeps the composition', async () => {
    await page.keyboard.press('Control+n');
    await field('From').selectOption(work.id);
    await field('To').fill('bob@example.com');
    await field('Subject').fill('From a vanished account');
    assert.equal((await mail.engine.request('DELETE', `/accounts/${work.id}`)).status, 204);
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await composer().getByRole('alert').getByText('That account was removed. Choose another one.').waitFor();
    assert.equal(await field('Subject').inputValue(), 'From a vanished account');
    await page.getByRole('button', { name: 'Discard draft' }).click();
    await composer().waitFor({ state: 'detached' });
  });
});
