// What a stranger's message says about itself, against a real engine and a real IMAP server: its
// sender, address, subject and preview reach the list, the new-mail card, the notification, the
// notch panel, the heading shown while the conversation loads and a task made from it without a
// direction control; an HTML mail whose named elements hide the parts of its document still shows
// its text, one that cannot be prepared safely shows its text plainly, and one whose formatting
// shows nothing once cleaned shows its text or says that it has nothing to show.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { eventually, openSetUp } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');
const directionControl = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/u;
const encoded = (text) => `=?utf-8?b?${Buffer.from(text).toString('base64')}?=`;

let pages;
let mail;
let browser;
let page;

function message({ id, from, subject, type = 'text/plain', body }) {
  return [
    `From: ${from}`,
    `To: ${mailUser.email}`,
    `Subject: ${subject}`,
    `Message-ID: <${id}@example.com>`,
    'Date: Tue, 01 Dec 2026 09:30:00 +0000',
    'MIME-Version: 1.0',
    `Content-Type: ${type}; charset=utf-8`,
    'Content-Transfer-Encoding: 8bit',
    '',
    body,
    '',
  ].join('\r\n');
}

// The sender's name turns "moc.evil" around; the subject's override makes "fdp.exe" read "exe.pdf".
const spoofing = {
  id: 'n2',
  from: `${encoded('Bank\u202E moc.evil \u202C')} <s@x.example>`,
  subject: encoded('[n2] Invoice \u202Efdp.exe'),
  body: 'Please find the \u202Einvoice attached.',
};
// An address alone, with marks in it, and a subject with every kind of mark.
const marked = {
  id: 'n3',
  from: '\u200Fmallory\u061C@x.example\u200E',
  subject: encoded('\u200E[n3] Receipt \u200Ffdp.exe\u061C'),
  body: 'Your receipt.',
};

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin });
  // Mail of the first pass is announced by no one: the conversations under test arrive later.
  await mail.deliver(message({ id: 'first', from: 'Dana <dana@example.com>', subject: 'Already here', body: 'Hello.' }));
  browser = await openBrowser({
    engine: { url: mail.engine.url, token: mail.engine.token },
    answers: { 'shell:notification_permission': { value: 'granted' } },
  });
  page = browser.page;
  page.setDefaultTimeout(20_000);
  // The window is never focused, so each notice is notified as well as shown.
  await browser.context.addInitScript(() => {
    Document.prototype.hasFocus = () => false;
  });
  await openSetUp(page, `${pages.origin}/`, {
    storage: { 'velmora.settings': JSON.stringify({ notify: true, notificationPreview: true, notchPreview: true }) },
  });
  await row('Already here').waitFor();
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

const row = (subject) => page.locator(`button[data-thread-id^="${mail.account.id}/"]`, { hasText: subject });
const card = () => page.getByTestId('new-mail-card');
const notified = async () => (await browser.desktop.calls('shell:notify')).map((c) => c.args);
const notchItems = async () => (await browser.desktop.calls('notch_update')).flatMap((c) => c.args.snapshot.items);

/** The card's text and its tooltips, once it shows `sender`. */
async function cardShowing(sender) {
  await card().getByText(sender, { exact: true }).waitFor();
  return card().evaluate((c) => [c.innerText, ...[...c.querySelectorAll('[title]')].map((e) => e.title)].join('\n'));
}

test('a new message is shown and notified by its sender and subject, without their direction controls', async () => {
  await mail.deliver(message(spoofing));
  const shown = await cardShowing('Bank moc.evil');
  assert.match(shown, /\[n2\] Invoice fdp\.exe/);
  assert.doesNotMatch(shown, directionControl);

  const notice = await eventually(async () => (await notified()).find((n) => n.title.startsWith('Bank')), 10_000, 'the notification');
  assert.deepEqual([notice.title, notice.body.split('\n')[0]], ['Bank moc.evil', '[n2] Invoice fdp.exe']);

  // The notch lists other mail too (the first pass's, once a snapshot is sent): find this one's.
  const item = await eventually(
    async () => (await notchItems()).find((i) => i.kind === 'mail' && i.detail?.startsWith('Bank')),
    10_000,
    'the notch item',
  );
  assert.deepEqual([item.title, item.detail], ['[n2] Invoice fdp.exe', 'Bank moc.evil']);

  // A sender known by an address alone: the address is cleaned too.
  await mail.deliver(message(marked));
  const second = await cardShowing('mallory@x.example');
  assert.match(second, /\[n3\] Receipt fdp\.exe/);
  assert.doesNotMatch(second, directionControl);
  await eventually(async () => (await notified()).some((n) => n.title === 'mallory@x.example'), 10_000, 'the second notification');
  await eventually(async () => (await notchItems()).some((i) => i.detail === 'mallory@x.example'), 10_000, 'the second notch item');
  for (const n of await notified()) assert.doesNotMatch(JSON.stringify(n), directionControl);
  for (const i of await notchItems()) assert.doesNotMatch(JSON.stringify(i), directionControl);
  // The list's second line, the preview, has lost it as well.
  await row('[n2] Invoice').getByText('Please find the invoice attached.', { exact: true }).waitFor();
  assert.doesNotMatch(await row('[n2] Invoice').innerText(), directionControl);
});

test('the heading while the conversation loads, and a task made from it, read as shown', async () => {
  // The conversation's own request waits until the heading has been read.
  let release;
  const released = new Promise((r) => (release = r));
  const isConversation = (url) => /^\/threads\/[^/]+$/.test(url.pathname) && decodeURIComponent(url.pathname).includes('n2@');
  await page.route(
    (url) => isConversation(new URL(url)),
    async (route) => {
      await released;
      await route.continue();
    },
  );
  try {
    await row('[n2] Invoice').click();
    const heading = page.getByTestId('loading-subject');
    await heading.waitFor();
    assert.equal(await heading.textContent(), '[n2] Invoice fdp.exe');
  } finally {
    release();
  }
  await page.getByTestId('subject').getByText('[n2] Invoice fdp.exe', { exact: true }).waitFor();
  await page.unroute((url) => isConversation(new URL(url)));

  await page.getByRole('toolbar', { name: 'Conversation' }).getByRole('button', { name: 'Create task' }).click();
  const editor = page.getByRole('dialog');
  assert.equal(await editor.getByLabel('Title').inputValue(), '[n2] Invoice fdp.exe');
  await editor.getByRole('button', { name: 'Cancel' }).click();
  await editor.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'All inboxes' }).click();
});

test('a mail the web view cannot prepare safely is shown as plain text, with a sentence saying so', async () => {
  await mail.deliver(message({ id: 'unsafe', from: 'Eve <eve@example.com>', subject: 'Formatted words', type: 'text/html', body: '<p>Words <b>in bold</b></p>' }));
  // A web view whose sanitiser cannot work: it has no way to make an inert document.
  const bare = await browser.context.newPage();
  try {
    await bare.addInitScript(() => {
      delete DOMImplementation.prototype.createHTMLDocument;
    });
    await bare.goto(`${pages.origin}/`);
    await bare.locator(`button[data-thread-id^="${mail.account.id}/"]`, { hasText: 'Formatted words' }).click();
    await bare.getByRole('note').getByText('Secure HTML rendering is unavailable.', { exact: true }).waitFor();
    assert.equal(await bare.getByTestId('plain-mail').innerText(), 'Words in bold');
    assert.equal(await bare.locator('iframe[title="Message"]').count(), 0);
  } finally {
    await bare.close();
  }
});

// Named elements become properties of the parsed document that hide its own: its body and root.
const clobbering = [
  { id: 'named-body', subject: 'Named body and root', html: '<img name="body"><img name="documentElement"><p>Text under named pictures</p>' },
  { id: 'named-view', subject: 'Named body and view', html: '<img name="body"><form name="defaultView"></form><p>Text beside a named form</p>' },
];

test('a mail whose named elements hide the parts of its document shows its text', async () => {
  for (const c of clobbering)
    await mail.deliver(message({ id: c.id, from: 'Eve <eve@example.com>', subject: c.subject, type: 'text/html', body: c.html }));
  for (const c of clobbering) {
    await row(c.subject).click();
    await page.getByTestId('subject').getByText(c.subject, { exact: true }).waitFor();
    const text = c.html.replace(/<[^>]*>/g, '');
    await page.frameLocator('iframe[title="Message"]').locator('body').getByText(text, { exact: true }).waitFor();
  }
});

// HTML that the cleaning leaves empty: a drawing, a frame set whose text is in its no-frames part,
// a formula beside a text part, and a head alone.
const shownNothing = [
  {
    id: 'drawing',
    subject: 'Only a drawing',
    html: '<html><body><svg xmlns="http://www.w3.org/2000/svg" width="240" height="40"><text x="0" y="24">Drawn words</text></svg></body></html>',
    text: 'Drawn words',
  },
  {
    id: 'frames',
    subject: 'Only frames',
    html: '<html><head><title>Frames</title></head><frameset cols="50%,50%"><frame src="https://frames.example/a"><frame src="https://frames.example/b"><noframes><p>Words for readers without frames</p></noframes></frameset></html>',
    text: 'Words for readers without frames',
  },
  { id: 'formula', subject: 'Only a formula', html: '<math><mi>x</mi><mo>=</mo><mn>2</mn></math>', plain: 'The formula says x is two.', text: 'The formula says x is two.' },
  { id: 'head', subject: 'Only a head', html: '<html><head><title>Nothing else</title></head><body> </body></html>', text: null },
];

function alternative({ id, subject, html, plain }) {
  const head = [`From: Eve <eve@example.com>`, `To: ${mailUser.email}`, `Subject: ${subject}`, `Message-ID: <${id}@example.com>`, 'Date: Tue, 01 Dec 2026 09:30:00 +0000', 'MIME-Version: 1.0'];
  const part = (type, body) => [`Content-Type: ${type}; charset=utf-8`, 'Content-Transfer-Encoding: 8bit', '', body];
  return [...head, 'Content-Type: multipart/alternative; boundary="b"', '', '--b', ...part('text/plain', plain), '--b', ...part('text/html', html), '--b--', ''].join('\r\n');
}

test('a mail whose formatting shows nothing shows its text, or a sentence that it has nothing to show', async () => {
  for (const c of shownNothing)
    await mail.deliver(c.plain ? alternative(c) : message({ id: c.id, from: 'Eve <eve@example.com>', subject: c.subject, type: 'text/html', body: c.html }));
  const reader = page.locator('article[aria-label="Email reading pane"]');
  for (const c of shownNothing) {
    await row(c.subject).click();
    await reader.getByTestId('subject').getByText(c.subject, { exact: true }).waitFor();
    const note = reader.getByRole('note');
    if (c.text === null) {
      await note.getByText('This message has nothing that can be shown here.', { exact: true }).waitFor();
      assert.equal(await reader.getByTestId('plain-mail').count(), 0, c.id);
    } else {
      await note.getByText("Nothing in this message's formatting can be shown here, so its plain text is shown instead.", { exact: true }).waitFor();
      assert.equal(await reader.getByTestId('plain-mail').innerText(), c.text, c.id);
    }
    assert.equal(await reader.locator('iframe[title="Message"]').count(), 0, c.id);
  }
});

test('a long subject and sender without spaces wrap or end in an ellipsis, and the toolbar stays in view', async () => {
  const subject = `[long] Invoice_${'ABCDEFGHIJ'.repeat(30)}`;
  const name = `Sender${'x'.repeat(150)}`;
  await mail.deliver(message({ id: 'long', from: `${name} <long@x.example>`, subject, body: `A line without spaces: ${'y'.repeat(300)}` }));
  await row('[long] Invoice').click();
  const reader = page.locator('article[aria-label="Email reading pane"]');
  const heading = reader.getByTestId('subject');
  await heading.getByText(subject, { exact: true }).waitFor();
  const layout = await reader.evaluate((article) => {
    const box = (el) => el.getBoundingClientRect();
    const heading = article.querySelector('[data-testid="subject"]');
    const pane = heading.parentElement;
    const sender = article.querySelector('li[data-message-id] span[title^="Sender"]');
    const time = article.querySelector('li[data-message-id] time');
    const star = article.querySelector('button[aria-label="Star"]');
    return {
      headingWraps: heading.scrollWidth <= heading.clientWidth && box(heading).height > 100,
      paneScrollsSideways: pane.scrollWidth > pane.clientWidth,
      senderEnds: [sender.scrollWidth > sender.clientWidth, getComputedStyle(sender).textOverflow],
      timeInCard: box(time).right <= box(time.closest('li')).right,
      starInView: box(star).right <= innerWidth && box(star).left >= box(article).left,
    };
  });
  assert.deepEqual(layout, { headingWraps: true, paneScrollsSideways: false, senderEnds: [true, 'ellipsis'], timeInCard: true, starInView: true });
});
