// The tasks view and reply reminders in a real browser against a real engine on demo data.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { dropRoutes } from './support/browser.mjs';
import { eventually, useFileSession } from './support/session.mjs';
import { openView } from './support/views.mjs';

const zone = 'Europe/Berlin';
const s = useFileSession({ timezoneId: zone });

// Each test starts from no tasks and no reminders, on a fresh page.
beforeEach(async () => {
  for (const t of (await s.engine.request('GET', '/tasks')).body) if (t.source === 'local') await s.engine.request('DELETE', `/tasks/${t.id}`);
  for (const f of (await s.engine.request('GET', '/followups')).body) await s.engine.request('DELETE', `/followups/${f.id}`);
  await dropRoutes(s.page);
  await s.page.evaluate(() => localStorage.clear()).catch(() => {});
});

const groupsShown = () =>
  s.page.locator('[data-group]').evaluateAll((els) => els.map((e) => [e.dataset.group, [...e.querySelectorAll('li button:not([aria-label])')].map((b) => b.textContent.trim())]));

async function openTasks() {
  await s.page.goto(`${s.pages.origin}/`);
  await s.page.locator('button[data-thread-id="t1"]').waitFor();
  await openView(s.page, /^Tasks/);
  await s.page.getByTestId('tasks-view').waitFor();
}

test('groups keep their order and a task due today rolls over to overdue at midnight', async () => {
  // Stopped from the page's start, the clock moves only as the test moves it: left running, a slow
  // start of a loaded machine could carry it past midnight before the first look. Stopped before
  // the page is opened, it is not yet running in any page that could have passed that time.
  await s.page.clock.pauseAt(new Date('2030-06-15T23:59:30+02:00'));
  const add = (title, dueDate) => s.engine.request('POST', '/tasks', { title, status: 'todo', dueDate, notes: '', threadId: '' });
  await add('Bravo', '2030-06-15');
  await add('Alpha', '2030-06-15');
  await add('Yesterday', '2030-06-14');
  await add('Next week', '2030-06-22');
  await add('Someday', '');
  try {
    await openTasks();
    await s.page.locator('[data-group="today"]').waitFor();
    assert.deepEqual(await groupsShown(), [
      ['overdue', ['Yesterday']],
      ['today', ['Alpha', 'Bravo']],
      ['upcoming', ['Next week']],
      ['unscheduled', ['Someday']],
    ]);
    assert.match(await s.page.locator('[data-task-id] [data-testid="due-badge"]').first().textContent(), /^Overdue · Jun 14$/);

    // Past midnight in the browser's own clock, without the user doing anything.
    await s.page.clock.runFor('02:00');
    await eventually(async () => !(await s.page.locator('[data-group="today"]').count()), 5_000, 'the roll-over');
    assert.deepEqual(await groupsShown(), [
      ['overdue', ['Yesterday', 'Alpha', 'Bravo']],
      ['upcoming', ['Next week']],
      ['unscheduled', ['Someday']],
    ]);
  } finally {
    // The clock is the browser's, not the page's: the tests after this one need it running.
    await s.page.clock.resume();
  }
});

test('a 600-character Japanese subject becomes a saved task linked to its conversation', async () => {
  const subject = '締'.repeat(600);
  // The engine's own answer, with only the subject made long.
  await s.page.route(`${s.engine.url}/threads/t1?*`, async (route) => {
    const answer = await route.fetch();
    const thread = await answer.json();
    await route.fulfill({ response: answer, json: { ...thread, subject } });
  });
  await s.page.goto(`${s.pages.origin}/`);
  await s.page.locator('button[data-thread-id="t1"]').click();
  await s.page.getByTestId('subject').waitFor();
  await s.page.getByRole('button', { name: 'Create task', exact: true }).click();
  const editor = s.page.getByRole('dialog');
  await editor.getByText('From an email').waitFor();
  // 500 bytes hold 166 whole three-byte characters.
  assert.equal(await editor.getByLabel('Title').inputValue(), '締'.repeat(166));
  await editor.getByRole('button', { name: 'Create task' }).click();
  await s.page.getByText('Task saved on this computer.').waitFor();
  const saved = (await s.engine.request('GET', '/tasks')).body.filter((t) => t.source === 'local');
  assert.deepEqual(
    saved.map((t) => [t.title, t.threadId]),
    [['締'.repeat(166), 't1']],
  );

  // A title typed past the byte limit is held back in the form instead of refused by the engine.
  await s.page.getByRole('button', { name: 'New task' }).click();
  await editor.getByLabel('Title').fill('締'.repeat(200));
  assert.equal(await editor.getByRole('button', { name: 'Create task' }).isDisabled(), true);
});

test('Wait for reply opens the Waiting filter for that conversation until all are asked for', async () => {
  await s.page.goto(`${s.pages.origin}/`);
  await s.page.locator('button[data-thread-id="t1"]').click();
  const subject = await s.page.getByTestId('subject').textContent();
  await s.page.getByRole('button', { name: 'Wait for reply' }).click();
  await s.page.getByRole('heading', { name: 'Waiting for a reply' }).waitFor();
  await s.page.getByText(`For ${subject}`).waitFor();
  await s.page.getByText('No reply reminder set for this conversation.').waitFor();
  await s.page.getByRole('button', { name: 'Show all conversations' }).click();
  await s.page.getByText('No conversations waiting on a reply. Open a sent conversation to set a reminder.').waitFor();
  assert.equal(await s.page.locator('#tasks-waiting-heading').count(), 1);
});

test('a reply reminder is offered only in a conversation the user wrote in, and explained elsewhere', async () => {
  const explanation =
    'You haven’t sent an email in this conversation yet. A reply reminder starts from your latest sent email, so reply first and then set it here.';
  // conversation | whether the user sent an email in it
  for (const [thread, wrote] of [
    ['t1', false],
    ['t3', true],
  ]) {
    await s.page.goto(`${s.pages.origin}/`);
    await s.page.locator(`button[data-thread-id="${thread}"]`).click();
    await s.page.getByRole('button', { name: 'Wait for reply' }).click();
    const panel = s.page.getByTestId('followup-panel');
    const offer = panel.getByRole('button', { name: 'Remind me if no reply' });
    if (wrote) {
      await offer.click();
      await panel.getByLabel('What are you waiting for?').waitFor();
      assert.equal(await panel.getByTestId('followup-needs-sent').count(), 0, thread);
    } else {
      await panel.getByTestId('followup-needs-sent').getByText(explanation).waitFor();
      assert.equal(await offer.count(), 0, thread);
    }
  }
});

test('a Linear task opens only on Linear’s own host and cannot be completed or edited here', async () => {
  const issue = (id, title, remoteUrl) => ({
    id, title, remoteUrl, source: 'linear', remoteState: 'In Progress', status: 'todo', notes: '', dueDate: '', threadId: '', updatedAt: '2030-06-01T00:00:00Z',
  });
  const issues = [
    issue('task-L1', 'Real issue', 'https://linear.app/acme/issue/ACM-1'),
    issue('task-L2', 'Look-alike host', 'https://linear.app.example.net/acme/issue/ACM-2'),
    issue('task-L3', 'With a user name', 'https://someone@linear.app/acme/issue/ACM-3'),
    issue('task-L4', 'Plain http', 'http://linear.app/acme/issue/ACM-4'),
  ];
  await s.page.route(`${s.engine.url}/tasks`, (route) =>
    route.request().method() === 'GET' ? route.fulfill({ json: issues }) : route.continue(),
  );
  await openTasks();
  for (const { id, title } of issues) {
    const row = s.page.locator(`[data-task-id="${id}"]`);
    assert.equal(await row.getByRole('checkbox').isDisabled(), true, title);
    assert.equal(await row.getByRole('button', { name: `Edit ${title}` }).count(), 0, title);
    await row.getByRole('button', { name: title, exact: true }).click();
    await row.getByRole('button', { name: 'Linear · In Progress' }).click();
  }
  const opened = await eventually(async () => {
    const urls = (await s.browser.desktop.calls('shell:open_url')).map((c) => c.args.url);
    return urls.length >= 2 && urls;
  }, 5_000, 'both issues opened');
  assert.deepEqual(opened, ['https://linear.app/acme/issue/ACM-1', 'https://linear.app/acme/issue/ACM-1']);
});

test('the Linear intro card shows on the first visit only, also when dismissed', async () => {
  const intro = s.page.getByTestId('linear-intro');
  await openTasks();
  await intro.getByText('Bring assigned Linear issues into Tasks').waitFor();
  await intro.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await intro.count(), 0);
  await openTasks();
  // The view has settled once its load is done; the card would have been decided by then.
  await eventually(async () => (await s.page.getByText('Loading tasks…').count()) === 0, 5_000, 'the load');
  await s.page.getByText('A little breathing room').waitFor();
  assert.equal(await intro.count(), 0);
  assert.equal(await s.page.evaluate(() => localStorage.getItem('brisel.tasks.linear-intro-seen.v1')), 'seen');
});

// The task dialog keeps whatever is typed or pasted and says what stops it from saving.
describe('the new-task dialog', () => {
  const editor = () => s.page.getByRole('dialog');
  const create = () => editor().getByRole('button', { name: 'Create task' });
  const savedTasks = async () => (await s.engine.request('GET', '/tasks')).body.filter((t) => t.source === 'local');

  async function openNewTask() {
    await openTasks();
    await s.page.getByRole('button', { name: 'New task' }).click();
    await editor().getByRole('heading', { name: 'New task' }).waitFor();
  }

  test('opens with the focus in the title: what is typed at once is the title', async () => {
    await openNewTask();
    await s.page.keyboard.type('Water the plants');
    assert.equal(await editor().getByLabel('Title').inputValue(), 'Water the plants');
  });

  // Each field takes the whole text; the sentence names the limit, and nothing is saved cut.
  for (const { field, text, told } of [
    { field: 'Notes', text: 'n'.repeat(25_000), told: 'Shorten the notes to 20,000 bytes (fewer characters for non-Latin text).' },
    { field: 'Title', text: 't'.repeat(600), told: 'Shorten the title to 500 bytes (fewer characters for non-Latin text).' },
  ]) {
    test(`${text.length} characters pasted into ${field} stay there whole and are told as too long`, async () => {
      await openNewTask();
      if (field !== 'Title') await editor().getByLabel('Title').fill('Read the long notes');
      await editor().getByLabel(field).focus();
      await s.page.keyboard.insertText(text);
      assert.equal((await editor().getByLabel(field).inputValue()).length, text.length);
      await editor().getByText(told, { exact: true }).waitFor();
      assert.equal(await create().isDisabled(), true);
      assert.deepEqual(await savedTasks(), []);
    });
  }

  test('a title of spaces is told that it needs a title', async () => {
    await openNewTask();
    await s.page.keyboard.type('   ');
    await editor().getByText('Add a title for this task.', { exact: true }).waitFor();
    assert.equal(await create().isDisabled(), true);
    await s.page.keyboard.type('Call the plumber');
    assert.equal(await editor().getByText('Add a title for this task.').count(), 0);
    assert.equal(await create().isDisabled(), false);
  });

  test('a due date typed into its field is saved; half a date is told, never saved as no date', async () => {
    await openNewTask();
    await s.page.keyboard.type('Renew the passport');
    const due = editor().getByLabel('Due date');
    // The date as the browser's own language writes it: month, day and year here.
    await due.focus();
    await s.page.keyboard.type('0620');
    const partial = editor().getByText('The due date is not a whole date. Enter its day, month and year, or clear it.', { exact: true });
    await partial.waitFor();
    assert.equal(await create().isDisabled(), true);
    await s.page.keyboard.type('2030');
    await partial.waitFor({ state: 'detached' });
    await create().click();
    await s.page.getByText('Task saved on this computer.').waitFor();
    assert.deepEqual(
      (await savedTasks()).map((t) => [t.title, t.dueDate]),
      [['Renew the passport', '2030-06-20']],
    );
  });
});
