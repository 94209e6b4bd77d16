// The notch panel's page against the desktop stand-in, and the main page's relay against a fake
// engine answered inside the browser: what the strip shows, hover timing, replies and timeouts,
// and what the pushed snapshots may carry.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { desktopOf } from './support/desktop.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const engineUrl = 'http://127.0.0.1:9';
let pages;
let browser;

before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
  browser = await openBrowser({ engine: { url: engineUrl, token: 'T' } });
});

after(async () => {
  await browser?.close();
  await pages?.close();
});

const snapshot = (over = {}) => ({
  items: [],
  dueCount: 0,
  mailCount: 0,
  status: '',
  aiContext: { enabled: true, mailboxSearchEnabled: true, calendarSearchEnabled: true, searchMail: false, includeTasks: false, includeCalendar: false },
  ...over,
});

const panelEvents = ['notch-state', 'notch-context-update', 'notch-geometry', 'notch-hover', 'notch-ai-reply'];

async function openPanel({ clock = false } = {}) {
  const page = await browser.context.newPage();
  // A clock stopped before the page is opened is not yet running in any page that could have
  // passed the time it stops at.
  if (clock) await page.clock.pauseAt(Date.now());
  await page.goto(`${pages.origin}/notch`);
  const desktop = desktopOf(page);
  await desktop.waitForListeners(panelEvents);
  await desktop.waitForCall('notch_snapshot');
  return { page, desktop };
}

describe('notch page', () => {
  test('entering and leaving within 160 ms never expands; resting longer does', async () => {
    const { page, desktop } = await openPanel();
    try {
      // Entering and leaving are timed by the page's own clock, so the leave is always ahead of
      // the rest the page waits for, and the check comes after that rest would have ended.
      await page.evaluate(
        () =>
          new Promise((checked) => {
            window.__desktop.raise('notch-hover', true);
            setTimeout(() => {
              window.__desktop.raise('notch-hover', false);
              setTimeout(checked, 400);
            }, 80);
          }),
      );
      assert.deepEqual((await desktop.calls('notch_expand')).map((c) => c.args.expanded), [false]);
      await desktop.raise('notch-hover', true);
      await desktop.waitForCall('notch_expand', { where: (a) => a.expanded === true });
      await page.getByRole('heading', { name: 'Zorvi' }).waitFor();
    } finally {
      await page.close();
    }
  });

  test('a long subject and sender without spaces end in an ellipsis in the activity line', async () => {
    const { page, desktop } = await openPanel();
    try {
      // As wide as the desktop program makes the expanded panel.
      await page.setViewportSize({ width: 380, height: 360 });
      const title = `Invoice_${'ABCDEFGHIJ'.repeat(30)}`;
      const detail = `Sender${'x'.repeat(150)}@example.com`;
      const item = { id: 'mail:a:t:1-0', kind: 'mail', urgent: true, title, detail, threadId: 't', accountId: 'a' };
      await desktop.raise('notch-state', snapshot({ mailCount: 1, items: [item] }));
      await desktop.raise('notch-hover', true);
      const row = page.getByRole('region', { name: 'Activity notifications' }).getByRole('button');
      await row.waitFor();
      const layout = await row.evaluate((r) => {
        const right = (el) => el.getBoundingClientRect().right;
        const lines = [...r.querySelectorAll('.activity-title, .activity-detail')];
        return {
          lines: lines.map((l) => [l.scrollWidth > l.clientWidth, getComputedStyle(l).textOverflow]),
          arrowInRow: right(r.lastElementChild) <= right(r),
          rowInPanel: right(r) <= document.documentElement.clientWidth,
          buttonInPanel: right(document.querySelector('button[aria-label="Open Assistant in Brisel"]')) <= document.documentElement.clientWidth,
        };
      });
      assert.deepEqual(layout, { lines: [[true, 'ellipsis'], [true, 'ellipsis']], arrowInRow: true, rowInPanel: true, buttonInPanel: true });
    } finally {
      await page.close();
    }
  });

  test('150 new mails rest as 99+ beside the mail icon; one reads in the singular', async () => {
    const { page, desktop } = await openPanel();
    try {
      await desktop.raise('notch-state', snapshot({ mailCount: 150 }));
      await eventually(async () => (await page.getByTestId('resting-text').textContent()) === '99+');
      assert.equal(await page.getByTestId('resting-icon').getAttribute('data-kind'), 'mail');
      await desktop.raise('notch-state', snapshot({ mailCount: 1 }));
      await page.getByRole('button', { name: 'Open Brisel · 1 new email' }).waitFor();
      await desktop.raise('notch-state', snapshot({ dueCount: 1 }));
      await page.getByRole('button', { name: 'Open Brisel · 1 task due' }).waitFor();
    } finally {
      await page.close();
    }
  });

  test('a reply with another id is ignored; the matching one is shown', async () => {
    const { page, desktop } = await openPanel();
    try {
      await desktop.raise('notch-state', snapshot());
      await page.getByRole('button', { name: 'Open Brisel' }).click();
      const field = page.getByRole('textbox', { name: 'Message Zorvi' });
      await field.fill('What is due today?');
      await field.press('Enter');
      const asked = await desktop.waitForCall('notch_ask');
      assert.equal(asked.args.request.prompt, 'What is due today?');
      // The page takes a reply in as it is raised: once the raise has reached its listener, what
      // the reply changed is on the page.
      assert.equal(await desktop.raise('notch-ai-reply', { id: 'someone-else', text: 'Not for you', error: '' }), 1);
      assert.equal(await page.getByText('Not for you').count(), 0);
      await page.getByText('Thinking…', { exact: true }).waitFor();
      await desktop.raise('notch-ai-reply', { id: asked.args.request.id, text: 'Two tasks.', error: 'Partly answered' });
      await page.getByText('Two tasks.').waitFor();
      await page.getByRole('alert').getByText('Partly answered').waitFor();
    } finally {
      await page.close();
    }
  });

  test('the expanded card holds every part and keeps the newest answer in sight, also with the context box open', async () => {
    const { page, desktop } = await openPanel();
    try {
      await page.setViewportSize({ width: 380, height: 360 });
      const items = ['Budget review', 'Lunch with Ada', 'Send the report'].map((title, i) => ({
        id: `item-${i}`,
        kind: ['mail', 'calendar', 'task'][i],
        title,
        detail: 'Today',
      }));
      await desktop.raise('notch-state', snapshot({ items, mailCount: 1 }));
      await page.getByRole('button', { name: /^Open Brisel/ }).click();
      const field = page.getByRole('textbox', { name: 'Message Zorvi' });
      for (const [question, answer] of [
        ['What is due today?', 'The report is due at five.'],
        ['And tomorrow?', 'Lunch with Ada at noon, then nothing until the budget review on Friday afternoon.'],
      ]) {
        await field.fill(question);
        await field.press('Enter');
        const asked = await desktop.waitForCall('notch_ask', { where: (a) => a.request.prompt === question });
        await desktop.raise('notch-ai-reply', { id: asked.args.request.id, text: answer, error: '' });
        await page.getByText(answer).waitFor();
      }
      const newest = 'Lunch with Ada at noon, then nothing until the budget review on Friday afternoon.';
      for (const contextOpen of [false, true]) {
        if (contextOpen) {
          await page.getByRole('button', { name: '+ Context' }).click();
          await page.getByText('Zorvi uses relevant email, tasks and calendar details.').waitFor();
        }
        const when = contextOpen ? 'context open' : 'context closed';
        // The chat scrolls smoothly to its end; what matters is where it comes to rest.
        const placed = await eventually(
          () =>
            page.evaluate((text) => {
              const card = document.querySelector('[data-testid="notch"]').getBoundingClientRect();
              const outside = [...document.querySelectorAll('.notch-content > *, .zorvi-composer > *, .composer-row > *, .composer-foot > *')]
                .filter((e) => {
                  const r = e.getBoundingClientRect();
                  return r.top < card.top - 0.5 || r.bottom > card.bottom + 0.5 || r.left < card.left - 0.5 || r.right > card.right + 0.5;
                })
                .map((e) => e.className || e.tagName);
              const log = document.querySelector('[aria-label="Conversation with Zorvi"]').getBoundingClientRect();
              const answer = [...document.querySelectorAll('.message-bubble')].find((b) => b.textContent.includes(text)).getBoundingClientRect();
              const inSight = answer.top >= log.top - 0.5 && answer.bottom <= log.bottom + 0.5;
              return inSight && { outside, logHeight: log.height };
            }, newest),
          5_000,
          `the newest answer in sight (${when})`,
        );
        assert.deepEqual(placed.outside, [], `every part inside the card (${when})`);
      }
    } finally {
      await page.close();
    }
  });

  test('65 s without a reply shows the timeout text', async () => {
    const { page, desktop } = await openPanel({ clock: true });
    try {
      await desktop.raise('notch-state', snapshot());
      await page.getByRole('button', { name: 'Open Brisel' }).click();
      await desktop.waitForCall('notch_expand', { where: (a) => a.expanded === true });
      const field = page.getByRole('textbox', { name: 'Message Zorvi' });
      await field.fill('Anything new?');
      // The page's clock stands still, so it moves only as the test moves it: left running it
      // also follows the real one, and a slow moment of a loaded machine would end the wait early.
      await field.press('Enter');
      await desktop.waitForCall('notch_ask');
      await page.clock.fastForward(64_000);
      assert.equal(await page.getByText('Zorvi took too long to reply. Please try again.').count(), 0);
      await page.clock.fastForward(1_500);
      await page.getByText('Zorvi took too long to reply. Please try again.').waitFor();
    } finally {
      // The clock is the browser's, not the page's: the pages opened after this one need it running.
      await page.clock.resume();
      await page.close();
    }
  });
});

// A fake engine inside the browser: the answers the main page needs, with new mail on the first
// event stream, a task due today, two events whose starts carry different offsets, and a chat
// answer whose coverage has a member the desktop program does not know.
function fakeEngine(now) {
  const iso = (ms) => new Date(ms).toISOString();
  const today = new Date(now);
  const dayKey = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  // 10:00 UTC three hours ahead, and the same instant minus 30 minutes written with +02:00.
  const later = now + 3 * 3_600_000;
  const sooner = new Date(later - 30 * 60_000);
  const pad = (n) => String(n).padStart(2, '0');
  const plusTwo = new Date(sooner.getTime() + 2 * 3_600_000);
  const offsetText = `${plusTwo.getUTCFullYear()}-${pad(plusTwo.getUTCMonth() + 1)}-${pad(plusTwo.getUTCDate())}T${pad(plusTwo.getUTCHours())}:${pad(plusTwo.getUTCMinutes())}:00+02:00`;
  let streams = 0;
  return {
    generateBodies: [],
    answer(path, method, body) {
      if (path === '/accounts') return [{ id: 'acc-1', name: 'Work', email: 'me@example.com', provider: 'imap', color: '#888' }];
      if (path.startsWith('/threads/')) return { id: 'acc-1/t1', accountId: 'acc-1', mailboxIds: ['acc-1/INBOX'], subject: 'Quarterly plan secret', snippet: 'Budget numbers', participants: [{ name: 'Ada Secretive', email: 'ada@example.com' }], lastDate: iso(now), unread: false, starred: false, hasAttachments: false, messages: [] };
      if (path.startsWith('/threads')) return [];
      if (path === '/tasks') return [{ id: 'task-1', title: 'Secret task title', notes: '', status: 'todo', dueDate: dayKey, threadId: '', source: 'local', updatedAt: '' }];
      if (path === '/calendar/accounts') return [{ id: 'cal-1', email: 'me@example.com', connected: true }];
      if (path.startsWith('/calendar/cal-1/calendars')) return { calendars: [{ id: 'primary', eventReadable: true }] };
      if (path.startsWith('/calendar/cal-1/events'))
        return {
          items: [
            { id: 'utc', calendarId: 'primary', summary: 'Secret standup', start: { dateTime: iso(later) }, end: { dateTime: iso(later + 3_600_000) } },
            { id: 'offset', calendarId: 'primary', summary: 'Secret review', start: { dateTime: offsetText }, end: { dateTime: iso(later + 3_600_000) } },
          ],
        };
      if (path === '/ai/settings') return { configured: true, enabled: true, writingTone: '' };
      if (path === '/ai/generate' && method === 'POST') {
        this.generateBodies.push(body);
        return { text: 'You have one task.', mailSearch: { indexedThreads: 10, matchedThreads: 3, includedThreads: 2, truncated: false, filters: ['unread'], replyHeuristic: false, rankedBy: 'recency' } };
      }
      if (path === '/events') return streams++ === 0 ? 'mail' : 'quiet';
      return [];
    },
    mailEvent: `event: mail\ndata: ${JSON.stringify([{ accountId: 'acc-1', threadId: 'acc-1/t1', from: 'Ada Secretive <ada@example.com>', subject: 'Quarterly plan secret', snippet: 'Budget numbers', notificationId: `${now}-0` }])}\n\n`,
  };
}

describe('notch relay in the main page', () => {
  let page;
  let desktop;
  let engine;

  before(async () => {
    page = await browser.context.newPage();
    engine = fakeEngine(Date.now());
    await page.route(`${engineUrl}/**`, async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const path = url.pathname + url.search;
      const body = request.postData() ? JSON.parse(request.postData()) : undefined;
      const headers = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization, Content-Type' };
      if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers });
      const value = engine.answer(url.pathname === '/events' ? '/events' : path.startsWith('/threads/') ? url.pathname : url.pathname, request.method(), body);
      if (url.pathname === '/events')
        return route.fulfill({ status: 200, headers: { ...headers, 'Content-Type': 'text/event-stream' }, body: value === 'mail' ? engine.mailEvent : ': quiet\n\n' });
      return route.fulfill({ status: 200, headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
    });
    await page.goto(`${pages.origin}/`);
    desktop = desktopOf(page);
    await desktop.waitForListeners(['notch-ai-request', 'notch-open', 'notch-assistant']);
  });

  after(async () => {
    await page?.close();
  });

  const pushed = async () => (await desktop.calls('notch_update')).map((c) => c.args);

  test('pushes new mail, the due task and the coming events, events in time order', async () => {
    const last = await eventually(async () => {
      const all = await pushed();
      const s = all.at(-1)?.snapshot;
      return s && s.mailCount === 1 && s.dueCount === 1 && s.items.filter((i) => i.kind === 'calendar').length === 2 ? all.at(-1) : null;
    });
    assert.equal(last.enabled, true);
    const ids = last.snapshot.items.map((i) => i.id);
    assert.equal(ids.length, 4);
    assert.match(ids[0], /^mail:acc-1:acc-1\/t1:/);
    assert.deepEqual(
      last.snapshot.items.filter((i) => i.kind === 'calendar').map((i) => i.id.split(':')[3]),
      ['offset', 'utc'],
      'the +02:00 start is the sooner instant',
    );
    assert.equal(ids[3], 'task:task-1');
  });

  test('with previews off no pushed snapshot carries a subject, sender, event name, task title or selected title', async () => {
    await desktop.raise('notch-open', { id: 'mail:x', kind: 'mail', title: 'New email', detail: '', threadId: 'acc-1/t1', accountId: 'acc-1' });
    const withSelection = await eventually(async () => (await pushed()).find((p) => p.snapshot.aiContext?.selectedThreadId === 'acc-1/t1'));
    assert.equal(withSelection.snapshot.aiContext.selectedEmailTitle, 'Selected email');
    const text = JSON.stringify(await pushed());
    for (const secret of ['Quarterly', 'Ada', 'Budget', 'standup', 'review', 'Secret task'])
      assert.equal(text.includes(secret), false, `${secret} leaked into a snapshot`);
  });

  test('a panel question is answered through the engine; unknown coverage members are not passed on', async () => {
    await desktop.raise('notch-ai-request', { id: 'q-1', prompt: 'What is due today?', searchMail: false, includeSelectedEmail: false, includeTasks: true, includeCalendar: false, timeZone: 'UTC' });
    const replied = await desktop.waitForCall('notch_reply');
    assert.deepEqual(replied.args.reply, {
      id: 'q-1',
      text: 'You have one task.',
      error: '',
      mailSearch: { indexedThreads: 10, matchedThreads: 3, includedThreads: 2, truncated: false, filters: ['unread'], replyHeuristic: false },
    });
    const body = engine.generateBodies.at(-1);
    assert.equal(body.mode, 'chat');
    assert.equal(body.instructions, 'What is due today?');
    assert.equal(typeof body.includeTasks, 'boolean');
    assert.equal(body.requestId, undefined);
  });
});
