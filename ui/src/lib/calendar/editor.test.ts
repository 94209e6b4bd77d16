// The event editor's rules: what it opens with, what it sends and how its button reads.
import { describe, expect, test } from 'vitest';
import { availabilityRows, guestProblem, meetLink, openingForm, parseGuests, requestBody, saveLabel, type EditorForm } from './editor';
import type { CalendarEvent } from './types';

const timed: CalendarEvent = {
  id: 'evt1',
  etag: '"e1"',
  calendarId: 'primary',
  summary: 'Planning',
  start: { dateTime: '2024-05-01T10:00:00+09:00', timeZone: 'Asia/Tokyo' },
  end: { dateTime: '2024-05-01T10:30:00+09:00', timeZone: 'Asia/Tokyo' },
};

function opened(event?: CalendarEvent, day = '2024-05-01') {
  const o = openingForm({ day, zone: 'Asia/Tokyo', initialCalendarId: 'primary', event });
  if (!o.ok) throw new Error(o.error);
  return o.value;
}

const body = (form: EditorForm, opening: ReturnType<typeof opened>['opening'], event?: CalendarEvent) =>
  requestBody({ form, opening, event, zone: 'Asia/Tokyo', eventId: 'f'.repeat(32), conferenceRequestId: 'conf-1234567890abcdef' });

describe('saving', () => {
  test('a title-only edit sends the start and end texts as received', () => {
    const { form, opening } = opened(timed);
    form.title = 'Planning (moved room)';
    expect(body(form, opening, timed)).toMatchObject({
      ok: true,
      value: { etag: '"e1"', start: timed.start!.dateTime, end: timed.end!.dateTime, timeZone: 'Asia/Tokyo', summary: 'Planning (moved room)' },
    });
  });

  test('moving only the end to 11:00 keeps the start and converts the end', () => {
    const { form, opening } = opened(timed);
    form.end = '2024-05-01T11:00';
    expect(body(form, opening, timed)).toMatchObject({ ok: true, value: { start: timed.start!.dateTime, end: '2024-05-01T02:00:00.000Z' } });
  });

  test('an end before the start is refused', () => {
    const { form, opening } = opened(timed);
    form.end = '2024-05-01T09:00';
    expect(body(form, opening, timed)).toEqual({ ok: false, error: 'End time must be after the start time.' });
  });

  test('a new event opens at 09:00 to 09:30 and sends its id, three guests and no invitations', () => {
    const { form, opening } = opened(undefined);
    expect([form.start, form.end]).toEqual(['2024-05-01T09:00', '2024-05-01T09:30']);
    form.title = 'Lunch';
    form.guestsText = 'a@x.example, b@x.example; c@x.example';
    expect(body(form, opening)).toMatchObject({
      ok: true,
      value: { id: 'f'.repeat(32), guests: ['a@x.example', 'b@x.example', 'c@x.example'], sendInvitations: false, start: '2024-05-01T00:00:00.000Z' },
    });
  });

  test('an all-day event opens with its inclusive end and sends the exclusive one', () => {
    const allDay: CalendarEvent = { id: 'd', etag: 'x', calendarId: 'primary', summary: 'Away', start: { date: '2024-05-01' }, end: { date: '2024-05-03' } };
    const { form, opening } = opened(allDay);
    expect([form.allDay, form.startDate, form.endDate]).toEqual([true, '2024-05-01', '2024-05-02']);
    const sent = body(form, opening, allDay);
    expect(sent).toMatchObject({ ok: true, value: { startDate: '2024-05-01', endDate: '2024-05-03' } });
    expect(sent.ok && 'timeZone' in sent.value).toBe(false);
  });

  test('an event with a conference never asks for another', () => {
    const withMeet = { ...timed, hangoutLink: 'https://meet.google.com/abc-defg-hij' };
    const { form, opening } = opened(withMeet);
    form.addMeet = true;
    const sent = body(form, opening, withMeet);
    expect(sent.ok && 'addGoogleMeet' in sent.value).toBe(false);
  });
});

test.each([
  [false, false, 0, true, 'Save with Google Meet'],
  [false, true, 2, true, 'Save & add Meet & invite 2'],
  [true, true, 3, false, 'Update & invite 3'],
  [true, true, 0, false, 'Update event'],
  [false, false, 2, false, 'Save event'],
])('editing %s, invitations %s, %i guests, Meet %s: %s', (editing, invite, guests, meet, label) => {
  const { form } = opened(undefined);
  form.sendInvitations = invite;
  form.addMeet = meet;
  expect(saveLabel(editing, form, guests, false)).toBe(label);
});

test.each([
  ['https://meet.google.com/abc-defg-hij', 'https://meet.google.com/abc-defg-hij'],
  ['https://user@meet.google.com/abc-defg-hij', undefined],
  ['http://meet.google.com/abc', undefined],
  ['https://meet.google.com.evil.example/abc', undefined],
])('Meet link %s', (link, expected) => {
  expect(meetLink({ ...timed, hangoutLink: link })).toBe(expected);
});

test.each([
  ['split at commas, semicolons and line breaks', ' a@x.example ;\nb@x.example,, \r\n', ['a@x.example', 'b@x.example']],
  ['a pasted name and address gives the address', 'Bob <bob@example.org>', ['bob@example.org']],
  ['a quoted name may hold a comma', '"Roberts, Yara" <yara@example.org>, ann@example.org', ['yara@example.org', 'ann@example.org']],
  ['a repeat in other case is dropped, the first kept', 'Bob@Example.org, bob <bob@example.org>; BOB@EXAMPLE.ORG', ['Bob@Example.org']],
])('guests: %s', (_, text, guests) => {
  expect(parseGuests(text)).toEqual(guests);
});

describe('checked before sending, in the engine\'s words', () => {
  const arabic = (n: number) => '\u0628'.repeat(n);
  const guests = (n: number) => Array.from({ length: n }, (_, i) => `g${i}@example.org`).join(', ');
  const cases: [string, Partial<EditorForm>, string][] = [
    ['a title of blanks', { title: ' \t\u3000 ' }, 'Add a title for this event.'],
    ['300 Arabic letters (600 bytes)', { title: arabic(300) }, 'Shorten the event title to 500 bytes (fewer characters for non-Latin text).'],
    ['a description of 10,001 Arabic letters', { description: arabic(10_001) }, 'Shorten the description to 20,000 bytes (fewer characters for non-Latin text).'],
    ['a location of 501 Arabic letters', { location: arabic(501) }, 'Shorten the location or meeting link to 1,000 bytes (fewer characters for non-Latin text).'],
    ['21 guests', { guestsText: guests(21) }, 'Invite at most 20 guests. Remove 1 from the guest list.'],
    ['a guest that is no address', { guestsText: 'ann@example.org, Bob' }, 'The guest “Bob” is not a plain email address. Enter only the address, such as name@example.com.'],
    ['a quoted local part', { guestsText: '"bob smith"@example.org' }, 'The guest “"bob smith"@example.org” is not a plain email address. Enter only the address, such as name@example.com.'],
  ];
  test.each(cases)('%s is refused', (_, change, error) => {
    const { form, opening } = opened(undefined);
    Object.assign(form, { title: 'Lunch' }, change);
    expect(body(form, opening)).toEqual({ ok: false, error });
  });

  test('at the limits everything is sent, the title trimmed', () => {
    const { form, opening } = opened(undefined);
    Object.assign(form, {
      title: `  ${arabic(250)}  `,
      description: arabic(10_000),
      location: arabic(500),
      guestsText: guests(19) + ', G0@EXAMPLE.ORG, Ann <ann.lee+x@sub.example.org>',
    });
    const sent = body(form, opening);
    expect(sent).toMatchObject({ ok: true });
    if (sent.ok) {
      expect(sent.value.summary).toBe(arabic(250));
      expect((sent.value.guests as string[]).slice(-2)).toEqual(['g18@example.org', 'ann.lee+x@sub.example.org']);
      expect((sent.value.guests as string[]).length).toBe(20);
    }
  });

  test('an edited event may keep more than 20 guests, as the engine allows', () => {
    const many = { ...timed, attendees: Array.from({ length: 30 }, (_, i) => ({ email: `g${i}@example.org` })) };
    const { form, opening } = opened(many);
    expect(body(form, opening, many)).toMatchObject({ ok: true });
    expect(guestProblem(parseGuests(form.guestsText), 20)).toBe('Invite at most 20 guests. Remove 10 from the guest list.');
  });
});

test('availability rows: the calendar first (falling back to primary), each guest once', () => {
  const rows = availabilityRows(
    { calendars: { primary: { busy: [] }, 'a@x.example': { busy: [{ start: 's', end: 'e' }] }, 'b@x.example': { busy: [], errors: [{ reason: 'notFound' }] } } },
    { id: 'me@x.example', summary: 'Me' },
    'me@x.example',
    'me@x.example',
    ['a@x.example', 'me@x.example', 'b@x.example', 'c@x.example'],
  );
  expect(rows.map((r) => [r.label, r.status])).toEqual([
    ['Me', 'Free during this time'],
    ['a@x.example', 'Busy during this time'],
    ['b@x.example', 'Availability unavailable'],
    ['c@x.example', 'Availability unavailable'],
  ]);
});
