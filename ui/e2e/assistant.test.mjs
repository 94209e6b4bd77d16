// The assistant in the window against a real engine on demo data. Demo mode refuses the assistant
// itself, so its routes are answered here with the engine's records; everything else is the engine's.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { dropRoutes, openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually, pageCaughtUp } from './support/session.mjs';
import { openView } from './support/views.mjs';

const zone = 'Europe/Berlin';
let pages;
let engine;
let browser;
let page;

before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
  engine = await startEngine({ origins: pages.origin });
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token }, timezoneId: zone });
  page = browser.page;
  page.setDefaultTimeout(10_000);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

const settings = { configured: true, enabled: true, taskRecommendationsEnabled: false, writingTone: 'natural', provider: 'managed', model: 'brisel-default' };

const proposal = (id, over = {}) => ({
  id,
  kind: 'task',
  title: `Proposal ${id}`,
  accountId: 'acc-demo',
  threadId: '',
  source: 'ai',
  payload: { title: `Proposal ${id}`, notes: '', dueDate: '' },
  state: 'pending',
  result: null,
  createdAt: '2030-06-01T10:00:00Z',
  reason: '',
  evidence: '',
  deferredUntil: '',
  version: 'v1',
  ...over,
});

const action = (id, kind, status, over = {}) => ({
  id,
  kind,
  status,
  message: status === 'confirmation_required' ? 'Review the recipients and message before sending.' : 'Done.',
  title: `Action ${id}`,
  accountId: 'acc-demo',
  notify: false,
  ...over,
});

// The assistant routes of one test: `answers` maps "METHOD path" (path without the query) to a
// JSON body or a function of the request returning { status, json }. Every request is recorded.
let seen;
let answers;

async function routeAssistant(given) {
  seen = [];
  answers = {
    'GET /ai/settings': settings,
    'GET /assistant/proposals': { proposals: [] },
    'GET /ai/actions': { actions: [] },
    'GET /ai/task-checks': { checks: [] },
    'GET /ai/task-review-candidates': { threadIds: [] },
    ...given,
  };
  await page.route(/\/(ai|assistant)\//, async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    const key = `${req.method()} ${path}`;
    const body = req.postData() ? JSON.parse(req.postData()) : undefined;
    seen.push({ key, body });
    const a = answers[key];
    if (a === undefined) return route.fulfill({ status: 404, json: { error: 'not found' } });
    const out = typeof a === 'function' ? await a(body) : { status: 200, json: a };
    if (out.status === 204) return route.fulfill({ status: 204 });
    return route.fulfill({ status: out.status, json: out.json });
  });
}

const requests = (key) => seen.filter((s) => s.key === key);

beforeEach(async () => {
  await dropRoutes(page);
  await page.evaluate(() => localStorage.clear()).catch(() => {});
});

async function openPage() {
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id="t1"]').waitFor();
}

async function openAssistant() {
  await openPage();
  await openView(page, 'Assistant');
  await page.getByRole('group', { name: 'Try asking Zorvi' }).waitFor();
}

const box = () => page.getByRole('textbox', { name: 'Message Zorvi' });

async function ask(text) {
  await box().fill(text);
  await box().press('Enter');
}

test('a task update approved as proposed sends only the version; through the form it sends the task and the version seen', async () => {
  const update = proposal('p1', { kind: 'task_update', payload: { taskId: 'task-1', title: 'Send the report', notes: 'Q2', dueDate: '2030-06-20', status: 'todo' } });
  let listed = [update];
  let approveAnswer = { status: 200, json: { proposal: { ...update, state: 'approved', version: 'v9' }, result: {} } };
  await routeAssistant({
    'GET /assistant/proposals': () => ({ status: 200, json: { proposals: listed } }),
    'POST /assistant/proposals/p1/approve': () => approveAnswer,
  });
  await openAssistant();
  const card = page.getByRole('region', { name: 'Zorvi task recommendation' });
  await card.getByText('Zorvi suggests updating a task').waitFor();
  await card.getByRole('button', { name: 'Apply changes' }).click();
  await eventually(() => requests('POST /assistant/proposals/p1/approve').length === 1);
  assert.deepEqual(requests('POST /assistant/proposals/p1/approve')[0].body, { expectedVersion: 'v1' });
  await page.getByText('Task updated on this computer.').waitFor();

  // Again through the form; meanwhile the engine lists a newer version.
  seen.length = 0;
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('brisel:proposals-updated')));
  await card.getByRole('button', { name: 'Review & edit' }).waitFor();
  await card.getByRole('button', { name: 'Review & edit' }).click();
  const dialog = page.getByRole('dialog', { name: 'Review task changes' });
  await dialog.getByLabel('Title').fill('Send the final report');
  listed = [{ ...update, version: 'v2' }];
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('brisel:proposals-updated')));
  await eventually(() => requests('GET /assistant/proposals').length >= 2);
  approveAnswer = { status: 409, json: { error: 'This suggestion changed since you reviewed it. Review it again before approving.' } };
  await dialog.getByRole('button', { name: 'Apply changes' }).click();
  await dialog.getByText('This suggestion changed since you reviewed it. Review it again before approving.').waitFor();
  const sent = requests('POST /assistant/proposals/p1/approve')[0].body;
  assert.equal(sent.expectedVersion, 'v1');
  assert.deepEqual(sent.task, { title: 'Send the final report', notes: 'Q2', dueDate: '2030-06-20', status: 'todo', threadId: '' });
});

test('"Later" on a Saturday evening puts the suggestion off until Sunday 09:00 local time', async () => {
  await page.clock.install({ time: new Date('2030-06-15T21:00:00+02:00') });
  // Like the engine, the list shows the deferral once it is made.
  let listed = proposal('p2');
  await routeAssistant({
    'GET /assistant/proposals': () => ({ status: 200, json: { proposals: [listed] } }),
    'POST /assistant/proposals/p2/defer': (body) => {
      listed = proposal('p2', { deferredUntil: body.until });
      return { status: 200, json: { proposal: listed } };
    },
  });
  await openAssistant();
  const card = page.getByRole('region', { name: 'Zorvi task recommendation' });
  await card.getByRole('button', { name: 'Later' }).click();
  await eventually(() => requests('POST /assistant/proposals/p2/defer').length === 1);
  assert.equal(new Date(requests('POST /assistant/proposals/p2/defer')[0].body.until).toISOString(), '2030-06-16T07:00:00.000Z');
  await page.getByText('Suggestion saved for tomorrow at 9am.').waitFor();
  await card.getByText(/^Saved for Jun 16, 2030, 9:00\sAM$/).waitFor();
});

test('three completed mark-read actions fold into "View 3 changes"; cancelling a send needs no second look at the engine', async () => {
  const reads = ['r1', 'r2', 'r3'].map((id) => action(id, 'mark_read', 'completed', { undoId: id }));
  const send = action('s1', 'send_email', 'confirmation_required', { to: 'bo@example.com', body: 'See you at ten.' });
  let reply = { text: 'Marked them read.', actions: reads };
  await routeAssistant({
    'POST /ai/generate': () => ({ status: 200, json: reply }),
    'DELETE /ai/actions/s1': { dismissed: true },
  });
  await openPage();
  await ask('mark the newsletters as read');
  const chat = page.getByRole('region', { name: 'Zorvi chat' });
  await chat.getByText(/^View 3 changes/).waitFor();
  assert.equal(await chat.getByTestId('action-card').count(), 3);

  reply = { text: 'Here is the email.', actions: [send] };
  await ask('send bo a note');
  const card = chat.getByRole('region', { name: 'Zorvi action' }).filter({ hasText: 'Confirm before sending' });
  await card.getByText('See you at ten.').waitFor();
  const lookups = requests('GET /ai/actions').length;
  await card.getByRole('button', { name: 'Cancel' }).click();
  await chat.getByText('Canceled. Nothing was sent.').first().waitFor();
  assert.equal(requests('DELETE /ai/actions/s1').length, 1);
  assert.equal(requests('GET /ai/actions').length, lookups);
  assert.equal(requests('POST /ai/actions/s1/confirm').length, 0);
});

test('an action card’s title line keeps the spaces around its " · "', async () => {
  // card | its title line as read
  const cases = [
    [action('w1', 'send_email', 'confirmation_required'), 'Confirm before sending · Action w1'],
    [action('u1', 'mark_read', 'undone'), 'Action u1 · Undone'],
    [action('c1', 'mark_read', 'completed'), 'Action c1'],
  ];
  await routeAssistant({ 'POST /ai/generate': { text: 'Done.', actions: cases.map(([a]) => a) } });
  await openPage();
  await ask('mark it read');
  const chat = page.getByRole('region', { name: 'Zorvi chat' });
  await chat.getByText(/^View 2 changes/).click();
  for (const [a, line] of cases) {
    const card = chat.getByTestId('action-card').filter({ hasText: a.title });
    const shown = await card.locator('p').first().textContent();
    assert.equal(shown.replace(/\s+/g, ' ').trim(), line, a.id);
  }
});

test('"Draft a reply to this email" without an open email shows the hint and nothing can be sent', async () => {
  await routeAssistant({ 'POST /ai/generate': { text: 'never' } });
  await openAssistant();
  await page.getByRole('button', { name: /Draft a reply to this email/ }).click();
  await page.getByText('Open an email to use this example.').waitFor();
  await page.getByRole('button', { name: 'Go to inbox' }).waitFor();
  assert.equal(await box().inputValue(), 'Draft a reply to this email.');
  assert.equal(await page.getByRole('button', { name: 'Send message to Zorvi' }).isDisabled(), true);
  await box().press('Enter');
  await page.getByRole('alert').getByText('Open an email first.').waitFor();
  await pageCaughtUp(page);
  assert.equal(requests('POST /ai/generate').length, 0);
});

test('a daily brief that returns two proposals says so and goes back to chat', async () => {
  await routeAssistant({
    'POST /ai/generate': { text: 'Your day.', proposals: [proposal('b1'), proposal('b2', { createdAt: '2030-06-02T10:00:00Z' })] },
  });
  await openAssistant();
  await page.getByRole('button', { name: /Give me a daily brief/ }).click();
  await page.getByRole('button', { name: 'Send message to Zorvi' }).click();
  await page.getByText('2 suggestions ready for your review.').waitFor();
  const body = requests('POST /ai/generate')[0].body;
  assert.equal(body.mode, 'brief');
  assert.equal(body.searchMail, true);
  assert.equal(body.includeTasks, true);
  assert.equal(body.includeCalendar, true);
  assert.equal(body.instructions, 'Give me a daily brief.');
  assert.equal(await page.getByRole('button', { name: /Which emails need a reply/ }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByRole('region', { name: 'Zorvi task recommendation' }).count(), 2);
});

test('Escape with the chat and the composer open closes only the chat', async () => {
  await routeAssistant({ 'POST /ai/generate': { text: 'Hello there.' } });
  await openPage();
  await ask('hello');
  const chat = page.getByRole('region', { name: 'Zorvi chat' });
  await chat.getByText('Hello there.').waitFor();
  await page.getByRole('button', { name: 'New message' }).click();
  const composer = page.getByRole('form', { name: 'New message' });
  await composer.waitFor();
  await page.keyboard.press('Escape');
  await chat.waitFor({ state: 'detached' });
  assert.equal(await composer.count(), 1);
});

test('a draft reviewed in the composer is saved when the composer is closed untouched', async () => {
  const draft = proposal('d1', { kind: 'draft', source: 'mcp', payload: { to: 'bo@example.com', subject: 'Lunch', body: 'Thursday works.' } });
  await routeAssistant({ 'GET /assistant/proposals': { proposals: [draft] } });
  const saved = [];
  await page.route(`${engine.url}/drafts`, async (route) => {
    saved.push(JSON.parse(route.request().postData()));
    await route.fulfill({ json: { id: 'draft-1' } });
  });
  await openAssistant();
  await page.getByRole('region', { name: 'Zorvi review' }).getByRole('button', { name: 'Review & edit' }).click();
  await page.getByText(/^Opened in Compose\. It saves as a local draft when you close it/).waitFor();
  await page.getByRole('button', { name: 'Close and save draft' }).click();
  await eventually(() => saved.length === 1, 5_000, 'the draft saved');
  assert.equal(saved[0].to, 'bo@example.com');
  assert.equal(saved[0].subject, 'Lunch');
  assert.match(saved[0].body, /^Thursday works\./);
});

// Creating the event settles its proposal at the engine, so a reload cannot offer it again; when
// the engine refuses the dismissal, this page still keeps it out of reach of a second event.
const eventSavedCases = [
  { name: 'dismissed at the engine, it stays settled after a reload', refused: false },
  { name: 'the dismissal refused, the error shows and the page still does not offer it', refused: true },
];

for (const { name, refused } of eventSavedCases) {
  test(`an event created from the editor: ${name}`, async () => {
    const event = proposal('e1', {
      kind: 'event',
      title: 'Planning',
      accountId: 'acc-g',
      payload: { accountId: 'acc-g', summary: 'Planning', start: '2030-06-20T10:00:00+02:00', end: '2030-06-20T11:00:00+02:00', timeZone: zone, guests: [] },
    });
    // A task proposal that stays pending: once its card shows, the list has been loaded.
    const marker = proposal('m1', { title: 'Still waiting' });
    let listed = [event, marker];
    await routeAssistant({
      'GET /assistant/proposals': () => ({ status: 200, json: { proposals: listed } }),
      'DELETE /assistant/proposals/e1': () => {
        if (refused) return { status: 500, json: { error: 'The proposal store is locked.' } };
        listed = listed.map((p) => (p.id === 'e1' ? { ...p, state: 'dismissed' } : p));
        return { status: 204 };
      },
    });
    const created = [];
    await page.route(/\/calendar\//, async (route) => {
      const req = route.request();
      const path = new URL(req.url()).pathname;
      if (path === '/calendar/accounts') return route.fulfill({ json: [{ id: 'acc-g', email: 'ann@gmail.example', connected: true }] });
      if (path === '/calendar/acc-g/calendars')
        return route.fulfill({ json: { calendars: [{ id: 'ann@gmail.example', summary: 'Ann', primary: true, writable: true }], eventColors: [] } });
      if (path === '/calendar/acc-g/events' && req.method() === 'POST') {
        created.push(JSON.parse(req.postData()));
        return route.fulfill({ json: { id: 'ev1', calendarId: 'ann@gmail.example', summary: 'Planning', start: { dateTime: '2030-06-20T10:00:00+02:00' }, end: { dateTime: '2030-06-20T11:00:00+02:00' } } });
      }
      return route.fulfill({ status: 404, json: { error: 'not found' } });
    });
    await openAssistant();
    await page.getByRole('region', { name: 'Zorvi review' }).getByRole('button', { name: 'Review & edit' }).click();
    const editor = page.getByRole('dialog');
    await editor.waitFor();
    await editor.getByRole('button', { name: /^(Save|Create|Add)/ }).first().click();
    await eventually(() => created.length === 1, 5_000, 'the event created');
    await page.getByRole('region', { name: 'Zorvi review' }).waitFor({ state: 'detached' });
    // The dismissal follows the saved event; the review may close before it is sent.
    await eventually(() => requests('DELETE /assistant/proposals/e1').length === 1, 5_000, 'the dismissal');
    const review = page.getByRole('region', { name: 'For your review' });
    if (refused) {
      await review.getByRole('alert').getByText('The proposal store is locked.').waitFor();
      // A later load of the list, still naming it pending, does not bring it back on this page.
      listed = [...listed, proposal('m2', { title: 'Arrived later' })];
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('brisel:proposals-updated')));
      await review.getByText('Arrived later').waitFor();
    } else {
      await page.getByTestId('assistant-notice').getByText('Suggestion dismissed.').waitFor();
      await page.reload();
      await openView(page, 'Assistant');
      await review.getByText('Still waiting').waitFor();
    }
    assert.equal(await page.getByRole('button', { name: 'Create event' }).count(), 0);
    assert.equal(await review.getByText('Planning').count(), 0);
  });
}

test('the reader offers "Suggest tasks with Zorvi", its suggestions and the task-check line', async () => {
  await routeAssistant({
    'GET /assistant/proposals': { proposals: [proposal('t1p', { threadId: 't1', title: 'Reply to the quote', evidence: 'Can you confirm by Friday?' })] },
    'GET /ai/task-checks': { checks: [{ threadId: 't1', status: 'suggested', reason: '', checkedAt: '2030-06-01T10:00:00Z', proposalCount: 1 }] },
  });
  await openPage();
  await page.locator('button[data-thread-id="t1"]').click();
  const reader = page.getByTestId('reader-assistant');
  await reader.getByText('Reply to the quote').waitFor();
  await reader.getByText(/^Checked · found possible next steps · /).waitFor();
  await reader.getByRole('button', { name: 'Suggest tasks with Zorvi' }).click();
  await page.getByRole('group', { name: 'Try asking Zorvi' }).waitFor();
  assert.equal(await page.getByRole('button', { name: /Suggest tasks from this email/ }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByRole('button', { name: 'Send message to Zorvi' }).isDisabled(), false);
});

test('a suggestion approved in the reader stays there as its done line', async () => {
  const suggested = proposal('t1p', { threadId: 't1', title: 'Reply to the quote' });
  await routeAssistant({
    'GET /assistant/proposals': { proposals: [suggested] },
    'POST /assistant/proposals/t1p/approve': { proposal: { ...suggested, state: 'approved', version: 'v2' }, result: {} },
  });
  await openPage();
  await page.locator('button[data-thread-id="t1"]').click();
  const reader = page.getByTestId('reader-assistant');
  await reader.getByRole('region', { name: 'Zorvi task recommendation' }).getByRole('button', { name: 'Add task' }).click();
  await reader.getByRole('status').getByText('Task added · Reply to the quote', { exact: true }).waitFor();
  assert.equal(await reader.getByRole('region', { name: 'Zorvi task recommendation' }).count(), 0);
});

test('an event proposal: without a connected calendar it cannot be reviewed; approved with the box unticked it sends no invitations', async () => {
  const event = proposal('e2', {
    kind: 'event',
    title: 'Design review',
    accountId: 'acc-g',
    payload: { accountId: 'acc-g', summary: 'Design review', start: '2030-06-20T10:00:00+02:00', end: '2030-06-20T11:00:00+02:00', guests: ['bo@example.com'] },
  });
  await routeAssistant({
    'GET /assistant/proposals': { proposals: [event] },
    'POST /assistant/proposals/e2/approve': { proposal: { ...event, state: 'approved' }, result: {} },
  });
  await page.route(/\/calendar\/accounts$/, (route) => route.fulfill({ json: [{ id: 'acc-g', email: 'ann@gmail.example', connected: false }] }));
  await openAssistant();
  const card = page.getByRole('region', { name: 'Zorvi review' });
  await card.getByRole('button', { name: 'Review & edit' }).click();
  await page.getByText('Connect the Google Calendar account for this suggestion before reviewing it.').waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);

  assert.equal(await card.getByRole('checkbox', { name: 'Send invitation emails when approving' }).isChecked(), false);
  await card.getByRole('button', { name: 'Create event' }).click();
  await page.getByText('Event added without sending invitation emails.').waitFor();
  assert.deepEqual(requests('POST /assistant/proposals/e2/approve')[0].body, { sendInvitations: false });
});

test('a calendar question before the visible calendar has loaded is refused and nothing is sent', async () => {
  await routeAssistant({ 'POST /ai/generate': { text: 'never' } });
  // The calendar view shows no readable calendar: its context cannot be built.
  await page.route(/\/calendar\/accounts$/, (route) => route.fulfill({ json: [] }));
  await openPage();
  await page.getByRole('button', { name: 'Calendar', exact: true }).click();
  await ask('what is on my calendar today');
  await page
    .getByRole('region', { name: 'Zorvi chat' })
    .getByText('The visible calendar is still loading or has no readable calendars selected. Wait for it to refresh and try again.')
    .waitFor();
  assert.equal(requests('POST /ai/generate').length, 0);
  assert.equal(await box().inputValue(), 'what is on my calendar today');
});

test('the tasks view lists the suggestions due now, and those saved for later on request', async () => {
  await routeAssistant({
    'GET /assistant/proposals': {
      proposals: [
        proposal('s1', { title: 'Book the venue', createdAt: '2030-06-01T10:00:00Z' }),
        proposal('s2', { title: 'Renew the contract', deferredUntil: '2099-01-01T09:00:00Z' }),
        proposal('s3', { title: 'Draft', kind: 'draft' }),
      ],
    },
  });
  await openPage();
  await openView(page, /^Tasks/);
  const suggested = page.getByRole('navigation', { name: 'Task filters' }).getByRole('button', { name: /^Suggested/ });
  await eventually(async () => (await suggested.getByTestId('filter-count').textContent()) === '1', 5_000, 'one suggestion due');
  await suggested.click();
  const cards = page.getByRole('region', { name: 'Zorvi task recommendation' });
  await cards.getByText('Book the venue').waitFor();
  assert.equal(await cards.count(), 1);
  await page.getByRole('checkbox', { name: 'Include saved for later' }).check();
  await cards.getByText('Renew the contract').waitFor();
  assert.equal(await cards.count(), 2);
});
