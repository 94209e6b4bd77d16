// The reply-reminder notifier of the main page: the engine's own routes, with the reminder list
// and the claim answered by the test so a reminder can be due at once.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { dropRoutes } from './support/browser.mjs';
import { eventually, openSetUp, pageCaughtUp, useFileSession } from './support/session.mjs';
import { openView } from './support/views.mjs';

// Notifications granted; a page opened with window.__failNotify set fails to show them.
const s = useFileSession({}, {
  prepare: (s) =>
    s.browser.context.addInitScript(() => {
      const desktop = window.__VELMORA__;
      const invoke = desktop.invoke;
      desktop.invoke = async (command, args) => {
        if (command === 'shell:notification_permission') {
          window.__desktopCalls.push({ command, args: null });
          return 'granted';
        }
        const answer = await invoke(command, args);
        if (command === 'shell:notify' && window.__failNotify) throw new Error('no notification service');
        return answer;
      };
    }),
});

let claims;
let lists;
// The stand-in engine's one reminder: the claim marks it notified, and every list shows it so.
let reminder;
beforeEach(async () => {
  claims = 0;
  lists = 0;
  // The last test's page could claim this test's reminder; it goes before the reminder exists.
  await dropRoutes(s.page);
  await s.page.goto('about:blank');
  // One reminder, due a minute ago; the claim hands it out once and marks it notified.
  reminder = {
    id: 'f1', threadId: 't1', title: 'Waiting for reply: contract', dueAt: new Date(Date.now() - 60_000).toISOString(),
    baselineMessageId: 'm1', baselineDate: '', state: 'waiting', notifiedAt: '', createdAt: '', updatedAt: '',
  };
  await s.page.route(`${s.engine.url}/followups`, (route) => {
    lists += 1;
    return route.fulfill({ json: [reminder] });
  });
  await s.page.route(`${s.engine.url}/followups/due`, (route) => {
    claims += 1;
    const due = reminder.notifiedAt ? [] : [reminder];
    reminder = { ...reminder, notifiedAt: new Date().toISOString() };
    return route.fulfill({ json: { due } });
  });
});

const notifications = async () => (await s.browser.calls()).filter((c) => c.command === 'shell:notify');

/** Opens the page with `settings`, which its notifier sees from its first check on. */
async function openWith(settings, globals = {}) {
  await openSetUp(s.page, `${s.pages.origin}/`, { storage: { 'velmora.settings': JSON.stringify(settings) }, globals });
  await s.page.locator('button[data-thread-id="t1"]').waitFor();
}

test('with notifications off nothing is claimed', async () => {
  await openWith({ notify: false });
  await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('brisel:followups-updated')));
  // A check starts with the list; asked for nothing once the page caught up, it claims nothing later.
  await pageCaughtUp(s.page);
  assert.equal(lists, 0);
  assert.equal(claims, 0);
  assert.deepEqual(await notifications(), []);
});

test('a due reminder gives one notification without its title, and the next check claims none', async () => {
  await openWith({ notify: true, notificationPreview: false, sound: true });
  const shown = await eventually(async () => (await notifications()).length === 1 && (await notifications()), 5_000, 'the notification');
  assert.deepEqual(shown[0].args, {
    title: 'Brisel · Follow-up reminder',
    body: 'A conversation is still waiting for a reply. Open Tasks → Waiting to review.',
    sound: 'Ping',
  });
  const listed = s.page.waitForResponse((r) => r.url() === `${s.engine.url}/followups`);
  await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('brisel:followups-updated')));
  await (await listed).finished();
  await pageCaughtUp(s.page);
  assert.equal(claims, 1);
  assert.equal((await notifications()).length, 1);
});

test('triggers while a check is out lead to one more check after it, which sees what they brought', async () => {
  // The page's first check reads the list while the reminder is not due yet; the change that makes
  // it due comes, with its triggers, while that list is on its way.
  reminder = { ...reminder, dueAt: new Date(Date.now() + 3_600_000).toISOString() };
  let listed = 0;
  let firstAsked;
  const asked = new Promise((r) => (firstAsked = r));
  let release;
  const held = new Promise((r) => (release = r));
  await s.page.route(`${s.engine.url}/followups`, async (route) => {
    listed += 1;
    // The list as the engine has it when asked: a claim made since shows in later lists.
    const answer = [reminder];
    if (listed === 1) {
      firstAsked();
      await held;
    }
    return route.fulfill({ json: answer });
  });
  // The page keeps, in the order they happen, each trigger the notifier hears and each list it asks for.
  const record = await s.page.addInitScript(() => {
    window.__seen = [];
    for (const name of ['focus', 'brisel:mail-changed', 'brisel:followups-updated']) window.addEventListener(name, () => window.__seen.push('trigger'));
    const send = window.fetch;
    window.fetch = (input, init) => {
      if (new URL(String(input instanceof Request ? input.url : input)).pathname === '/followups' && (init?.method ?? 'GET') === 'GET') window.__seen.push('list');
      return send(input, init);
    };
  });
  try {
    await openWith({ notify: true, notificationPreview: true });
    await asked;
    await s.page.evaluate(() => {
      for (const name of ['brisel:mail-changed', 'brisel:followups-updated', 'focus', 'brisel:mail-changed']) window.dispatchEvent(new Event(name));
    });
    reminder = { ...reminder, dueAt: new Date(Date.now() - 60_000).toISOString() };
    release();
    const shown = await eventually(async () => (await notifications()).length === 1 && (await notifications()), 5_000, 'the notification');
    assert.equal(shown[0].args.body, 'Waiting for reply: contract');
    await pageCaughtUp(s.page);
    assert.equal(claims, 1);
    // The page may have news of its own, but no check follows another without a trigger between:
    // the triggers that met one check out led to one more, not to one each.
    const seen = await s.page.evaluate(() => window.__seen);
    const lists = seen.flatMap((x, at) => (x === 'list' ? [at] : []));
    assert.ok(lists.length >= 2, seen.join(' '));
    for (let k = 1; k < lists.length; k++) assert.ok(seen.slice(lists[k - 1], lists[k]).includes('trigger'), seen.join(' '));
  } finally {
    await record.dispose();
  }
});

test('a reminder whose notification fails stays as an in-page notice', async () => {
  // The page's first check claims the reminder, so notifications fail from its start.
  await openWith({ notify: true, notificationPreview: true }, { __failNotify: true });
  const notice = s.page.getByTestId('missed-reminders');
  await notice.getByText('Waiting for reply: contract').waitFor();
  assert.equal(claims, 1);
  assert.equal((await notifications()).length, 1);
});

test('a reminder’s state line keeps the spaces around its " · "', async () => {
  const later = new Date(Date.now() + 3 * 86_400_000).toISOString();
  const reminders = [
    { id: 'f1', threadId: 't1', title: 'Overdue one', dueAt: new Date(Date.now() - 60_000).toISOString(), state: 'waiting' },
    { id: 'f2', threadId: 't2', title: 'Later one', dueAt: later, state: 'waiting' },
  ].map((r) => ({ baselineMessageId: 'm1', baselineDate: '', notifiedAt: 'x', createdAt: '', updatedAt: '', ...r }));
  await s.page.route(`${s.engine.url}/followups`, (route) => route.fulfill({ json: reminders }));
  await openWith({ notify: false });
  await openView(s.page, /^Tasks/);
  await s.page.getByRole('button', { name: 'Waiting', exact: true }).first().click();
  // reminder | how its state line starts
  for (const [id, start] of [
    ['f1', 'Reminder overdue · '],
    ['f2', 'Remind me · '],
  ]) {
    const line = s.page.locator(`[data-followup-id="${id}"] p.text-caption`).first();
    await line.waitFor();
    const shown = (await line.textContent()).replace(/\s+/g, ' ').trim();
    assert.ok(shown.startsWith(start) && shown.length > start.length, `${id}: ${shown}`);
  }
});

test('Prepare follow-up opens the assistant on the reminder’s conversation', async () => {
  await openWith({ notify: false });
  await openView(s.page, /^Tasks/);
  await s.page.getByRole('button', { name: 'Waiting', exact: true }).first().click();
  await s.page.getByText('Waiting for reply: contract').waitFor();
  await s.page.getByRole('button', { name: 'Prepare follow-up' }).click();
  await s.page.getByRole('region', { name: 'Assistant' }).waitFor();
});
