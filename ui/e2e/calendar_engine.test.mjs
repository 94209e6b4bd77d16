// The calendar view against the engine's real route table and planner, whose Google Calendar is
// the fake Calendar API of the engine's tests (a test-only engine process injects its address):
// an event created and moved in the view reaches the fake as the matching requests.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { startCalendarEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';
import { openView } from './support/views.mjs';

const zone = 'Europe/Berlin';

let pages;
let engine;
let browser;
let page;

before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
  engine = await startCalendarEngine(pages.origin);
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token }, timezoneId: zone });
  page = browser.page;
  page.setDefaultTimeout(10_000);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

test('an event created and then moved in the view reaches Google Calendar', async () => {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: zone }).format(new Date());
  const instant = (wall) => {
    // The UTC text of a Berlin wall time today, read back through the zone's own offset.
    const guess = new Date(`${wall}:00Z`);
    const shown = new Date(guess.toLocaleString('en-US', { timeZone: zone }) + ' UTC');
    return new Date(guess.getTime() - (shown.getTime() - guess.getTime())).toISOString();
  };

  await page.goto(`${pages.origin}/`);
  await openView(page, 'Calendar');
  await page.getByRole('button', { name: 'New event' }).and(page.locator(':enabled')).waitFor();
  await page.getByRole('button', { name: 'New event' }).click();
  const editor = page.getByRole('dialog');
  await editor.getByLabel('Title').fill('Planning');
  await editor.getByRole('button', { name: 'Save event' }).click();
  await page.getByText('Event saved in Google Calendar.').waitFor();

  const created = await eventually(async () =>
    (await engine.googleRequests()).find((r) => r.method === 'POST' && r.path.endsWith('/events')),
  );
  assert.equal(created.path, '/calendar/v3/calendars/ann@gmail.example/events');
  assert.equal(created.json.summary, 'Planning');
  assert.match(created.json.id, /^[0-9a-f]{32}$/);
  assert.deepEqual(created.json.start, { dateTime: instant(`${today}T09:00`), timeZone: zone });

  // The new event comes back from Google in the view; moving it sends the new times.
  await page.getByRole('button', { name: /^Planning, / }).first().click();
  await editor.getByRole('heading', { name: 'Edit event' }).waitFor();
  await editor.getByLabel('Starts').fill(`${today}T11:00`);
  await editor.getByLabel('Ends').fill(`${today}T11:30`);
  await editor.getByRole('button', { name: 'Update event' }).click();
  await page.getByText('Event updated in Google Calendar.').waitFor();

  const moved = await eventually(async () =>
    (await engine.googleRequests()).find((r) => r.method === 'PATCH' && r.path.includes(`/events/${created.json.id}`)),
  );
  assert.equal(moved.json.start.dateTime, instant(`${today}T11:00`));
  assert.equal(moved.json.end.dateTime, instant(`${today}T11:30`));
});
