// What the calendar view publishes for the assistant's calendar context.
import { expect, test } from 'vitest';
import { buildSnapshot } from './snapshot';
import { dayStart } from './days';

test('the snapshot keeps readable events of selected calendars over the visible range', () => {
  const snapshot = buildSnapshot({
    accountId: 'acc',
    calendarIds: ['c1'],
    days: ['2024-05-01', '2024-05-02'],
    selectedDate: '2024-05-01',
    view: 'week',
    partial: true,
    zone: 'Europe/Berlin',
    events: [
      { id: 'a', calendarId: 'c1', start: { dateTime: '2024-05-01T10:00:00+02:00', timeZone: 'Asia/Tokyo' }, end: { dateTime: '2024-05-01T11:00:00+02:00' } },
      { id: 'b', calendarId: 'c1', start: { date: '2024-05-02' }, end: { date: '2024-05-03' }, summary: 'Off', location: 'Home' },
      { id: 'c', calendarId: 'c2', start: { date: '2024-05-02' }, end: { date: '2024-05-03' } },
      { id: 'd', calendarId: 'c1', status: 'cancelled', start: { date: '2024-05-02' }, end: { date: '2024-05-03' } },
      { id: '', calendarId: 'c1', start: { date: '2024-05-02' }, end: { date: '2024-05-03' } },
      { id: 'e', calendarId: 'c1', start: { date: '2024-05-02' } },
    ],
  });
  expect(snapshot.start).toBe(dayStart('2024-05-01').toISOString());
  expect(snapshot.end).toBe(dayStart('2024-05-03').toISOString());
  expect(snapshot.events).toEqual([
    { id: 'a', calendarId: 'c1', summary: 'Untitled event', description: '', start: '2024-05-01T10:00:00+02:00', end: '2024-05-01T11:00:00+02:00', timeZone: 'Asia/Tokyo', location: '' },
    { id: 'b', calendarId: 'c1', summary: 'Off', description: '', start: '2024-05-02', end: '2024-05-03', timeZone: 'Europe/Berlin', location: 'Home' },
  ]);
  expect(snapshot.partial).toBe(true);
});
