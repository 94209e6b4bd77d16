// The calendar view and the event editor in chromium, in a set time zone and at a set date. The
// mail is the demo engine's; the calendar and Google sign-in routes are answered by the test at
// the engine's address, so each test says what Google Calendar holds and records what was sent.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually, pageCaughtUp } from './support/session.mjs';
import { openView } from './support/views.mjs';

const buildDir = resolve(import.meta.dirname, '../build');
const zone = 'America/New_York';
// 10:00 on Friday 31 January 2025 in New York.
const now = new Date('2025-01-31T15:00:00Z');

let pages;
let engine;
let browser;
let page;
let google;
let sent;

const account = { id: 'acc-gmail', email: 'ann@gmail.example', connected: true, reconnectRequired: false };
const primary = {
  id: 'ann@gmail.example',
  summary: 'Ann',
  primary: true,
  accessRole: 'owner',
  writable: true,
  eventReadable: true,
  backgroundColor: '#4285f4',
  foregroundColor: '#ffffff',
};
const standup = {
  id: 'standup1',
  etag: '"3381"',
  calendarId: primary.id,
  summary: 'Standup',
  // Kept in the event's own zone and offset, which the page's zone does not share.
  start: { dateTime: '2025-02-01T00:00:00+09:00', timeZone: 'Asia/Tokyo' },
  end: { dateTime: '2025-02-01T00:30:00+09:00', timeZone: 'Asia/Tokyo' },
  status: 'confirmed',
};

// What the stand-in for Google Calendar answers; a test replaces members.
function freshGoogle() {
  return {
    accounts: [account],
    calendars: { calendars: [primary], eventColors: [] },
    events: () => ({ status: 200, body: { items: [standup] } }),
    create: () => ({ status: 200, body: { ...standup, id: 'new1' } }),
    update: (body) => ({ status: 200, body: { ...standup, ...body } }),
    availability: () => ({ status: 200, body: { calendars: {} } }),
    start: () => ({ status: 200, body: { id: 'FLOW1', authorizationUrl: 'https://accounts.google.com/o/oauth2/v2/auth?x=1' } }),
    flow: () => ({ status: 200, body: { state: 'pending' } }),
  };
}

function answerFor(method, path, body) {
  if (method === 'GET' && path === '/calendar/accounts') return { status: 200, body: google.accounts };
  if (method === 'GET' && path.endsWith('/calendars')) return { status: 200, body: google.calendars };
  if (method === 'GET' && path.endsWith('/events')) return google.events();
  if (method === 'POST' && path.endsWith('/events')) return google.create(body);
  if (method === 'PATCH' && path.includes('/events/')) return google.update(body);
  if (method === 'POST' && path.endsWith('/availability')) return google.availability(body);
  if (method === 'POST' && path === '/oauth/google/start') return google.start(body);
  if (method === 'GET' && path.startsWith('/oauth/google/')) return google.flow();
  if (method === 'DELETE') return { status: 204 };
  return { status: 404, body: { error: 'not found' } };
}

before(async () => {
  pages = await servePages(buildDir);
  engine = await startEngine({ origins: pages.origin });
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token }, timezoneId: zone });
  page = browser.page;
  page.setDefaultTimeout(10_000);
  await page.clock.setFixedTime(now);
  const mine = (url) =>
    url.port === String(engine.port) && (url.pathname.startsWith('/calendar/') || url.pathname.startsWith('/oauth/google/'));
  await page.route(mine, async (route) => {
    const request = route.request();
    const headers = {
      'Access-Control-Allow-Origin': pages.origin,
      'Access-Control-Allow-Headers': 'Authorization, Content-Type',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
    };
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers });
    const url = new URL(request.url());
    const body = request.postData() ? JSON.parse(request.postData()) : undefined;
    sent.push({ method: request.method(), path: url.pathname, query: url.searchParams, body });
    const { status = 200, body: answer, wait, unreachable } = await answerFor(request.method(), url.pathname, body);
    if (wait) await wait;
    if (unreachable) return route.abort('connectionrefused');
    if (status === 204) return route.fulfill({ status, headers });
    await route.fulfill({ status, headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(answer) });
  });
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

beforeEach(async () => {
  google = freshGoogle();
  sent = [];
  await page.goto(`${pages.origin}/`);
  await page.evaluate(() => localStorage.clear());
  await openView(page, 'Calendar');
});

const calls = (method, part) => sent.filter((s) => s.method === method && s.path.includes(part));
const editor = () => page.getByRole('dialog');
const alert = () => editor().getByRole('alert');

async function openStandup() {
  await page.locator('[data-event-id="standup1"]').first().click();
  await editor().getByRole('heading', { name: 'Edit event' }).waitFor();
}

describe('the view', () => {
  test('"Next" from 31 January selects the end of February', async () => {
    await page.getByTestId('calendar-title').getByText('January 2025').waitFor();
    await page.getByRole('button', { name: 'Next month' }).click();
    await page.getByTestId('calendar-title').getByText('February 2025').waitFor();
    await page.locator('.month-cell.selected[data-day="2025-02-28"]').waitFor();
    await page.getByRole('complementary', { name: 'Selected day' }).getByText('Friday, February 28').waitFor();
    // The events asked for are the six weeks of February's grid, from local midnights.
    await eventually(() => calls('GET', '/events').some((c) => c.query.get('start') === '2025-01-27T05:00:00.000Z'));
  });

  test('the day layout scrolls the current hour 128 pixels below the top, another day to 08:00', async () => {
    await page.getByRole('button', { name: 'Day', exact: true }).click();
    await eventually(async () => (await page.getByTestId('calendar-grid').evaluate((g) => g.scrollTop)) === 10 * 64 - 128);
    await page.getByRole('button', { name: 'Next day' }).click();
    await eventually(async () => (await page.getByTestId('calendar-grid').evaluate((g) => g.scrollTop)) === 8 * 64 - 128);
  });

  for (const layout of ['Day', 'Week']) {
    test(`in the ${layout.toLowerCase()} layout no hour label is cut by the day header`, async () => {
      await page.getByRole('button', { name: layout, exact: true }).click();
      const grid = page.getByTestId('calendar-grid');
      await eventually(async () => (await grid.evaluate((g) => g.scrollTop)) === 10 * 64 - 128);
      const cut = await grid.evaluate((g) => {
        const header = g.querySelector('.time-grid > .sticky').getBoundingClientRect();
        return [...g.querySelectorAll('[data-hour-label]')]
          .map((l) => ({ text: l.textContent, box: l.getBoundingClientRect() }))
          .filter(({ box }) => box.top < header.bottom - 0.5 && box.bottom > header.bottom + 0.5)
          .map(({ text }) => text);
      });
      assert.deepEqual(cut, []);
    });

    test(`in the ${layout.toLowerCase()} layout "All day" stands in the hours' column, its text ending where theirs ends`, async () => {
      await page.getByRole('button', { name: layout, exact: true }).click();
      await page.locator('[data-all-day-label]').waitFor();
      // Where the text itself ends, not its box.
      const [allDay, hour] = await page.getByTestId('calendar-grid').evaluate((g) =>
        ['[data-all-day-label]', '[data-hour-label]'].map((s) => {
          const range = document.createRange();
          range.selectNodeContents(g.querySelector(s));
          return range.getBoundingClientRect().right;
        }),
      );
      assert.ok(Math.abs(allDay - hour) <= 1, `"All day" ends at ${allDay}, the hour labels at ${hour}`);
    });
  }

  test('with no calendar it can write to, "New event" is disabled and says why', async () => {
    google.calendars = { calendars: [{ ...primary, accessRole: 'reader', writable: false }], eventColors: [] };
    await page.goto(`${pages.origin}/`);
    await openView(page, 'Calendar');
    await page.locator('[data-event-id="standup1"]').first().waitFor();
    const add = page.getByRole('button', { name: 'New event' });
    assert.equal(await add.isDisabled(), true);
    assert.equal(await add.getAttribute('title'), 'Connect a Google calendar you can edit to add events.');
    assert.ok(Number(await add.evaluate((b) => getComputedStyle(b).opacity)) < 0.6, 'it looks disabled');
  });

  test('a cached range shows at once, and a failed refresh keeps it with the saved-events line', async () => {
    await page.locator('[data-event-id="standup1"]').first().waitFor();
    await page.getByRole('button', { name: 'Next month' }).click();
    await page.getByTestId('calendar-title').getByText('February 2025').waitFor();
    let release;
    const held = new Promise((r) => (release = r));
    google.events = () => ({
      status: 400,
      body: { error: 'Provider returned HTTP 503. Check authorization, API access, or rate limits, then refresh before retrying.' },
      wait: held,
    });
    await page.getByRole('button', { name: 'Previous month' }).click();
    // Shown from the cache while the refresh is still out.
    await page.getByTestId('calendar-title').getByText('January 2025').waitFor();
    await page.locator('[data-event-id="standup1"]').first().waitFor();
    release();
    await page
      .getByTestId('calendar-stale')
      .getByText('Showing saved events. Refresh failed: Provider returned HTTP 503. Check authorization, API access, or rate limits, then refresh before retrying.')
      .waitFor();
    await page.locator('[data-event-id="standup1"]').first().waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
  });

  test('a range never loaded that fails without a sentence of the engine shows the fallback and the reconnect hint', async () => {
    google.events = () => ({ unreachable: true });
    await page.getByRole('button', { name: 'Next month' }).click();
    await page.getByRole('alert').getByText('Could not refresh events. Reconnect Calendar if Google asks for updated permissions.').waitFor();
  });
});

describe('the event editor', () => {
  test('a title-only edit sends the start and end unchanged', async () => {
    await openStandup();
    await editor().getByLabel('Title').fill('Standup (room 4)');
    await editor().getByRole('button', { name: 'Update event' }).click();
    await page.getByText('Event updated in Google Calendar.').waitFor();
    const [patch] = calls('PATCH', '/events/standup1');
    assert.deepEqual(
      { start: patch.body.start, end: patch.body.end, timeZone: patch.body.timeZone, etag: patch.body.etag, summary: patch.body.summary },
      { start: standup.start.dateTime, end: standup.end.dateTime, timeZone: 'Asia/Tokyo', etag: '"3381"', summary: 'Standup (room 4)' },
    );
  });

  test('a failed create retried sends the same event id and conference request id', async () => {
    let tries = 0;
    google.create = () =>
      ++tries === 1
        ? { status: 400, body: { error: 'Could not reach the provider. Check your connection; refresh before retrying a meeting creation.' } }
        : { status: 200, body: { ...standup, id: 'new1' } };
    await page.getByRole('button', { name: 'New event' }).click();
    await editor().getByRole('heading', { name: 'Create event' }).waitFor();
    await editor().getByLabel('Title').fill('Planning');
    await editor().getByLabel('Add a Google Meet link').check();
    await editor().getByRole('button', { name: 'Save with Google Meet' }).click();
    await alert().getByText('Could not reach the provider.', { exact: false }).waitFor();
    await editor().getByRole('button', { name: 'Save with Google Meet' }).click();
    await page.getByText('Event saved in Google Calendar.').waitFor();
    const [first, second] = calls('POST', '/events').map((c) => c.body);
    assert.match(first.id, /^[0-9a-f]{32}$/);
    assert.equal(first.addGoogleMeet, true);
    assert.equal(second.id, first.id);
    assert.equal(second.conferenceRequestId, first.conferenceRequestId);
    // A new event on the selected day opens at 09:00 to 09:30 in the page's zone.
    assert.deepEqual([first.start, first.end, first.timeZone], ['2025-01-31T14:00:00.000Z', '2025-01-31T14:30:00.000Z', zone]);
  });

  // Each field takes the whole text pasted into it and says how long it may be; nothing is sent.
  test('a title, location or description pasted past its limit stays whole and is told', async () => {
    await page.getByRole('button', { name: 'New event' }).click();
    await editor().getByRole('heading', { name: 'Create event' }).waitFor();
    for (const { field, text, told } of [
      { field: 'Title', text: 't'.repeat(600), told: 'Shorten the event title to 500 bytes (fewer characters for non-Latin text).' },
      { field: 'Location or meeting link', text: 'l'.repeat(1_200), told: 'Shorten the location or meeting link to 1,000 bytes (fewer characters for non-Latin text).' },
      { field: 'Description', text: 'd'.repeat(25_000), told: 'Shorten the description to 20,000 bytes (fewer characters for non-Latin text).' },
    ]) {
      await editor().getByLabel(field, { exact: true }).focus();
      await page.keyboard.insertText(text);
      assert.equal((await editor().getByLabel(field, { exact: true }).inputValue()).length, text.length, field);
      await editor().getByText(told, { exact: true }).waitFor();
      await editor().getByLabel(field, { exact: true }).fill(field === 'Title' ? 'Planning' : '');
      await editor().getByText(told, { exact: true }).waitFor({ state: 'detached' });
    }
    await editor().getByLabel('Description', { exact: true }).fill('d'.repeat(25_000));
    await editor().getByRole('button', { name: 'Save event' }).click();
    await alert().getByText('Shorten the description to 20,000 bytes (fewer characters for non-Latin text).').waitFor();
    assert.deepEqual(calls('POST', '/events'), []);
  });

  test('changing the time during an availability check drops the stale answer', async () => {
    let release;
    const held = new Promise((r) => (release = r));
    google.availability = () => ({ status: 200, body: { calendars: { [primary.id]: { busy: [] }, 'bo@x.example': { busy: [{ start: 'a', end: 'b' }] } } }, wait: held });
    await page.getByRole('button', { name: 'New event' }).click();
    await editor().getByLabel('Guests').fill('bo@x.example');
    await editor().getByRole('button', { name: 'Check availability' }).click();
    await editor().getByRole('button', { name: 'Checking…' }).waitFor();
    await editor().getByLabel('Ends').fill('2025-01-31T10:00');
    const stale = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname.endsWith('/availability'));
    release();
    await eventually(() => calls('POST', '/availability').length === 1);
    await (await stale).finished();
    await pageCaughtUp(page);
    assert.equal(await editor().locator('[data-availability-row]').count(), 0);
    // The next check, for the time as it is now, is shown.
    google.availability = () => ({ status: 200, body: { calendars: { [primary.id]: { busy: [] }, 'bo@x.example': { busy: [{ start: 'a', end: 'b' }] } } } });
    await editor().getByRole('button', { name: 'Check availability' }).click();
    await editor().getByText('Busy during this time').waitFor();
    await editor().getByText('Free during this time').waitFor();
    assert.equal(calls('POST', '/availability')[1].body.end, '2025-01-31T15:00:00.000Z');
  });
});

describe('connecting Google Calendar', () => {
  for (const [what, address] of [
    ['another host', 'https://accounts.google.com.evil.example/o/oauth2/v2/auth'],
    ['user information', 'https://someone@accounts.google.com/o/oauth2/v2/auth'],
  ]) {
    test(`a sign-in address with ${what} is refused and the flow deleted`, async () => {
      google.accounts = [{ ...account, connected: false }];
      google.start = () => ({ status: 200, body: { id: 'FLOWBAD', authorizationUrl: address } });
      await page.reload();
      await openView(page, 'Calendar');
      await page.getByRole('button', { name: 'Connect Calendar' }).click();
      await page.getByRole('alert').getByText('Invalid Google sign-in address.').waitFor();
      await eventually(() => calls('DELETE', '/oauth/google/FLOWBAD').length === 1);
      const opened = (await browser.calls()).filter((c) => c.command === 'shell:open_url');
      assert.deepEqual(opened, []);
      assert.deepEqual(calls('POST', '/oauth/google/start')[0].body, { calendarAccountId: account.id });
    });
  }

  test('disconnecting removes the grant and says where it can be revoked', async () => {
    await page.locator('[data-event-id="standup1"]').first().waitFor();
    google.accounts = [{ ...account, connected: false }];
    await page.getByRole('button', { name: 'Disconnect Calendar' }).click();
    await page.getByText('Calendar disconnected on this computer. You can revoke the grant in your Google account.').waitFor();
    assert.equal(calls('DELETE', `/calendar/${account.id}`).length, 1);
    await page.getByRole('button', { name: 'Connect Calendar' }).waitFor();
    assert.equal(await page.locator('[data-event-id="standup1"]').count(), 0);
  });

  test('leaving the view mid-sign-in deletes the flow', async () => {
    google.accounts = [{ ...account, connected: false }];
    await page.reload();
    await openView(page, 'Calendar');
    await page.getByRole('button', { name: 'Connect Calendar' }).click();
    await page.getByRole('button', { name: 'Complete sign-in in browser…' }).waitFor();
    await eventually(() => calls('GET', '/oauth/google/FLOW1').length > 0);
    const opened = (await browser.calls()).filter((c) => c.command === 'shell:open_url');
    assert.equal(opened[0]?.args.url, 'https://accounts.google.com/o/oauth2/v2/auth?x=1');
    await page.getByRole('button', { name: 'All inboxes' }).click();
    await eventually(() => calls('DELETE', '/oauth/google/FLOW1').length === 1);
  });
});
