// The tasks view and reply reminders in a real browser against a real engine on demo data.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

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

// Each test starts from no tasks and no reminders, on a fresh page.
beforeEach(async () => {
  for (const t of (await engine.request('GET', '/tasks')).body) if (t.source === 'local') await engine.request('DELETE', `/tasks/${t.id}`);
  for (const f of (await engine.request('GET', '/followups')).body) await engine.request('DELETE', `/followups/${f.id}`);
  await page.unrouteAll();
  await page.evaluate(() => localStorage.clear()).catch(() => {});
});

const groupsShown = () =>
  page.locator('[data-group]').evaluateAll((els) => els.map((e) => [e.dataset.group, [...e.querySelectorAll('li button:not([aria-label])')].map((b) => b.textContent.trim())]));

async function openTasks() {
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id="t1"]').waitFor();
  await page.getByRole('button', { name: /^Tasks/ }).click();
  await page.getByTestId('tasks-view').waitFor();
}

test('groups keep their order and a task due today rolls over to overdue at midnight', async () => {
  await page.clock.install({ time: new Date('2030-06-15T23:59:00+02:00') });
  const add = (title, dueDate) => engine.request('POST', '/tasks', { title, status: 'todo', dueDate, notes: '', threadId: '' });
  await add('Bravo', '2030-06-15');
  await add('Alpha', '2030-06-15');
  await add('Yesterday', '2030-06-14');
  await add('Next week', '2030-06-22');
  await add('Someday', '');
  await openTasks();
  await page.locator('[data-group="today"]').waitFor();
  assert.deepEqual(await groupsShown(), [
    ['overdue', ['Yesterday']],
    ['today', ['Alpha', 'Bravo']],
    ['upcoming', ['Next week']],
    ['unscheduled', ['Someday']],
  ]);
  assert.match(await page.locator('[data-task-id] [data-testid="due-badge"]').first().textContent(), /^Overdue · Jun 14$/);

  // Past midnight in the browser's own clock, without the user doing anything.
  await page.clock.runFor('02:00');
  await eventually(async () => !(await page.locator('[data-group="today"]').count()), 5_000, 'the roll-over');
  assert.deepEqual(await groupsShown(), [
    ['overdue', ['Yesterday', 'Alpha', 'Bravo']],
    ['upcoming', ['Next week']],
    ['unscheduled', ['Someday']],
  ]);
});

test('a 600-character Japanese subject becomes a saved task linked to its conversation', async () => {
  const subject = '締'.repeat(600);
  // The engine's own answer, with only the subject made long.
  await page.route(`${engine.url}/threads/t1?*`, async (route) => {
    const answer = await route.fetch();
    const thread = await answer.json();
    await route.fulfill({ response: answer, json: { ...thread, subject } });
  });
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id="t1"]').click();
  await page.getByTestId('subject').waitFor();
  await page.getByRole('button', { name: 'Create task', exact: true }).click();
  const editor = page.getByRole('dialog');
  await editor.getByText('From an email').waitFor();
  // 500 bytes hold 166 whole three-byte characters.
  assert.equal(await editor.getByLabel('Title').inputValue(), '締'.repeat(166));
  await editor.getByRole('button', { name: 'Create task' }).click();
  await page.getByText('Task saved on this computer.').waitFor();
  const saved = (await engine.request('GET', '/tasks')).body.filter((t) => t.source === 'local');
  assert.deepEqual(
    saved.map((t) => [t.title, t.threadId]),
    [['締'.repeat(166), 't1']],
  );

  // A title typed past the byte limit is held back in the form instead of refused by the engine.
  await page.getByRole('button', { name: 'New task' }).click();
  await editor.getByLabel('Title').fill('締'.repeat(200));
  assert.equal(await editor.getByRole('button', { name: 'Create task' }).isDisabled(), true);
});

test('Wait for reply opens the Waiting filter for that conversation until all are asked for', async () => {
  await page.goto(`${pages.origin}/`);
  await page.locator('button[data-thread-id="t1"]').click();
  const subject = await page.getByTestId('subject').textContent();
  await page.getByRole('button', { name: 'Wait for reply' }).click();
  await page.getByRole('heading', { name: 'Waiting for a reply' }).waitFor();
  await page.getByText(`For ${subject}`).waitFor();
  await page.getByText('No reply reminder set for this conversation.').waitFor();
  await page.getByRole('button', { name: 'Show all conversations' }).click();
  await page.getByText('No conversations waiting on a reply. Open a sent conversation to set a reminder.').waitFor();
  assert.equal(await page.locator('#tasks-waiting-heading').count(), 1);
});
