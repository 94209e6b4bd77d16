// The calendar's time handling, run under several TZ values by scripts/test.sh: the cases that
// depend on the page's own zone pick their row from the zone the run has.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { cacheKey, EventCache } from './cache';
import { eventColours } from './colours';
import { addDays, dayKey, dayStart, monthGrid, occursOn, shiftMonth, visibleDays } from './days';
import { layoutDay } from './layout';
import { readCalendarSelection, saveCalendarSelection, selectionKeyPrefix } from './selection';
import type { CalendarEvent } from './types';
import {
  eventWallTime,
  exclusiveEndDate,
  inclusiveEndDate,
  missingTimeText,
  pageZone,
  wallTimeIn,
  wallTimeToInstant,
  zonedParts,
} from './zones';

const zone = pageZone();

// Per zone: a wall time skipped when clocks go forward, and one repeated when they go back with
// both instants it names; the earlier is the one taken.
const changes: Record<string, { gap: string; repeated: string; earlier: string; later: string }> = {
  'Europe/Berlin': { gap: '2024-03-31T02:30', repeated: '2024-10-27T02:30', earlier: '2024-10-27T00:30:00.000Z', later: '2024-10-27T01:30:00.000Z' },
  'America/New_York': { gap: '2024-03-10T02:30', repeated: '2024-11-03T01:30', earlier: '2024-11-03T05:30:00.000Z', later: '2024-11-03T06:30:00.000Z' },
  // Half-hour change: 02:00 becomes 02:30.
  'Australia/Lord_Howe': { gap: '2024-10-06T02:15', repeated: '2024-04-07T01:45', earlier: '2024-04-06T14:45:00.000Z', later: '2024-04-06T15:15:00.000Z' },
  // Midnight change: 24:00 becomes 01:00 in September, 24:00 becomes 23:00 in April.
  'America/Santiago': { gap: '2024-09-08T00:30', repeated: '2024-04-06T23:30', earlier: '2024-04-07T02:30:00.000Z', later: '2024-04-07T03:30:00.000Z' },
};

describe('wall times in a zone', () => {
  test.each(Object.entries(changes))('%s: a skipped time is refused, a repeated one is its earlier instant', (z, c) => {
    expect(wallTimeToInstant(c.gap, z)).toEqual({ ok: false, error: missingTimeText });
    // Both instants show the same wall time: the time is truly ambiguous.
    expect(wallTimeIn(new Date(c.earlier), z)).toBe(c.repeated);
    expect(wallTimeIn(new Date(c.later), z)).toBe(c.repeated);
    expect(wallTimeToInstant(c.repeated, z)).toEqual({ ok: true, value: c.earlier });
  });

  test.each([
    ['2024-05-01T10:00', 'Asia/Tokyo', { ok: true, value: '2024-05-01T01:00:00.000Z' }],
    ['2024-02-30T10:00', 'UTC', { ok: false, error: 'Choose a valid start and end time.' }],
    ['2024-05-01T24:00', 'UTC', { ok: false, error: 'Choose a valid start and end time.' }],
    ['2024-05-01 10:00', 'UTC', { ok: false, error: 'Choose a valid start and end time.' }],
    ['2024-05-01T10:00', 'Mars/Olympus', { ok: false, error: 'Choose a valid time zone for this event.' }],
  ])('%s in %s', (wall, z, expected) => {
    expect(wallTimeToInstant(wall, z)).toEqual(expected);
  });

  test('an event time shows its wall time in the zone, and unreadable text is refused', () => {
    expect(eventWallTime('2024-05-01T10:00:00+09:00', 'Europe/Berlin')).toEqual({ ok: true, value: '2024-05-01T03:00' });
    expect(eventWallTime('soon', 'UTC')).toEqual({ ok: false, error: 'Google returned an invalid event time.' });
  });

  test('zoned parts fall back to the page zone for a name that is no zone', () => {
    const t = new Date('2024-05-01T22:59:00Z');
    expect(zonedParts(t, 'Asia/Tokyo')).toEqual({ day: '2024-05-02', minuteOfDay: 7 * 60 + 59 });
    expect(zonedParts(t, 'no zone')).toEqual(zonedParts(t, zone));
  });
});

describe('all-day end dates', () => {
  test.each([
    ['2024-05-03', { ok: true, value: '2024-05-02' }],
    ['2024-03-01', { ok: true, value: '2024-02-29' }],
    ['2024-13-01', { ok: false, error: 'Google returned an invalid event date.' }],
  ])('inclusive end of %s', (end, expected) => expect(inclusiveEndDate(end)).toEqual(expected));

  test.each([
    ['2024-05-01', '2024-05-02', { ok: true, value: '2024-05-03' }],
    ['2024-12-31', '2024-12-31', { ok: true, value: '2025-01-01' }],
    ['2024-05-02', '2024-05-01', { ok: false, error: 'The end date must be the same as or after the start date.' }],
    ['2023-02-29', '2023-03-01', { ok: false, error: 'The end date must be the same as or after the start date.' }],
    ['2024-5-1', '2024-05-02', { ok: false, error: 'Choose valid start and end dates.' }],
  ])('exclusive end of %s to %s', (s, e, expected) => expect(exclusiveEndDate(s, e)).toEqual(expected));
});

describe('days and grids in the page zone', () => {
  test('day keys and midnights agree', () => {
    for (const key of ['2024-01-01', '2024-09-08', '2024-04-07', '2024-03-31', '2024-10-06']) {
      expect(dayKey(dayStart(key))).toBe(key);
    }
  });

  test.each([
    ['2024-07-01', '2024-07-01'], // begins on a Monday
    ['2024-09-01', '2024-08-26'], // begins on a Sunday; Santiago's clocks skip that midnight a week later
    ['2024-04-01', '2024-04-01'], // Santiago repeats an hour at the start of 7 April
    ['2024-10-01', '2024-09-30'],
  ])('the grid of %s starts on %s and holds 42 consecutive days', (first, start) => {
    const grid = monthGrid(first);
    expect(grid).toHaveLength(42);
    expect(grid[0]).toBe(start);
    for (let i = 1; i < 42; i++) expect(grid[i]).toBe(addDays(grid[i - 1], 1));
    expect(new Set(grid).size).toBe(42);
  });

  test('week and day layouts', () => {
    expect(visibleDays('2024-09-11', 'week', '2024-09-01')).toEqual([
      '2024-09-09', '2024-09-10', '2024-09-11', '2024-09-12', '2024-09-13', '2024-09-14', '2024-09-15',
    ]);
    expect(visibleDays('2024-09-11', 'day', '2024-09-01')).toEqual(['2024-09-11']);
  });

  test.each([
    ['2024-01-31', 1, '2024-02-29'],
    ['2023-01-31', 1, '2023-02-28'],
    ['2024-03-31', -1, '2024-02-29'],
    ['2024-12-15', 1, '2025-01-15'],
  ])('%s moved by %i months is %s', (from, delta, to) => expect(shiftMonth(from, delta)).toBe(to));

  test('an all-day event shows on its days up to the exclusive end; a cancelled one never', () => {
    const e: CalendarEvent = { id: 'a', calendarId: 'c', start: { date: '2024-05-01' }, end: { date: '2024-05-03' } };
    expect(['2024-04-30', '2024-05-01', '2024-05-02', '2024-05-03'].map((d) => occursOn(e, d))).toEqual([false, true, true, false]);
    expect(occursOn({ ...e, status: 'cancelled' }, '2024-05-01')).toBe(false);
  });
});

// A timed event at local wall times of a day.
function at(id: string, day: string, from: string, to: string, toDay = day): CalendarEvent {
  const local = (d: string, t: string) => {
    const [h, m] = t.split(':').map(Number);
    const x = dayStart(d);
    x.setHours(h, m);
    return x.toISOString();
  };
  return { id, calendarId: 'c', start: { dateTime: local(day, from) }, end: { dateTime: local(toDay, to) } };
}

describe('layoutDay', () => {
  const day = '2024-05-01';

  test('overlapping events share a cluster in lanes; a later one gets the full width', () => {
    const laid = layoutDay([at('c', day, '11:30', '12:00'), at('b', day, '10:30', '11:30'), at('a', day, '10:00', '11:00')], day);
    expect(laid.map((l) => [l.event.id, l.top, l.left, l.width])).toEqual([
      ['a', 600, 0, 50],
      ['b', 630, 50, 50],
      ['c', 690, 0, 100],
    ]);
  });

  test('a five-minute event is drawn at the minimum height but blocks only its minutes', () => {
    const laid = layoutDay([at('short', day, '09:00', '09:05'), at('next', day, '09:05', '10:00')], day);
    expect(laid.map((l) => [l.event.id, l.top, l.height, l.width])).toEqual([
      ['short', 540, 24, 100],
      ['next', 545, 55, 100],
    ]);
  });

  test('an event past midnight ends at 1440 on its first day and starts at 0 on the next', () => {
    const late = at('late', day, '23:00', '01:00', '2024-05-02');
    expect(layoutDay([late], day).map((l) => [l.top, l.height])).toEqual([[1380, 60]]);
    expect(layoutDay([late], '2024-05-02').map((l) => [l.top, l.height])).toEqual([[0, 60]]);
  });

  test('unreadable, reversed and all-day events are left out', () => {
    const bad: CalendarEvent = { id: 'x', calendarId: 'c', start: { dateTime: 'then' }, end: { dateTime: 'now' } };
    const reversed = at('r', day, '10:00', '09:00');
    const allDay: CalendarEvent = { id: 'd', calendarId: 'c', start: { date: day }, end: { date: '2024-05-02' } };
    expect(layoutDay([bad, reversed, allDay], day)).toEqual([]);
  });
});

describe('colours', () => {
  const calendars = [{ id: 'c', backgroundColor: '#112233', foregroundColor: '#ffffff' }];
  const palette = [{ id: '5', name: 'Color 5', backgroundColor: '#FBD75B', foregroundColor: '#1d1d1d' }];
  test.each([
    [{ colorId: '5' }, { background: '#FBD75B', foreground: '#1d1d1d' }],
    [{ eventColor: 'red', calendarColor: '#445566' }, { background: '#445566', foreground: '#ffffff' }],
    [{}, { background: '#112233', foreground: '#ffffff' }],
  ])('%o', (extra, expected) => {
    expect(eventColours({ id: 'e', calendarId: 'c', ...extra }, calendars, palette)).toEqual(expected);
  });
});

describe('the event cache', () => {
  test('a 25th range evicts the one used longest ago; reading one makes it recent', () => {
    const cache = new EventCache();
    const key = (i: number) => cacheKey('acc', ['b', 'a'], `s${i}`, 'e');
    for (let i = 0; i < 24; i++) cache.write(key(i), 'acc', [], false, 1000);
    expect(cache.read(key(0), 1000)).toBeDefined();
    cache.write(key(24), 'acc', [], false, 1000);
    expect(cache.has(key(1))).toBe(false);
    expect(cache.has(key(0))).toBe(true);
    expect(cache.has(key(24))).toBe(true);
  });

  test('entries expire after five minutes, and one saved in the future is dropped', () => {
    const cache = new EventCache();
    const events = [{ id: 'x', calendarId: 'c' }];
    cache.write('k', 'acc', events, true, 1000);
    events.push({ id: 'y', calendarId: 'c' });
    expect(cache.read('k', 301_000)).toEqual({ events: [{ id: 'x', calendarId: 'c' }], partial: true, savedAt: 1000 });
    expect(cache.read('k', 301_001)).toBeUndefined();
    cache.write('k', 'acc', [], false, 5000);
    expect(cache.read('k', 4000)).toBeUndefined();
    cache.write('k2', 'other', [], false, 0);
    cache.drop('other');
    expect(cache.has('k2')).toBe(false);
  });

  test('the key ignores the order of calendars', () => {
    expect(cacheKey('a', ['y', 'x'], 's', 'e')).toBe(cacheKey('a', ['x', 'y'], 's', 'e'));
  });
});

describe('the stored selection', () => {
  afterEach(() => vi.unstubAllGlobals());
  const storage = (items: Record<string, string>) => {
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => (k in items ? items[k] : null),
      setItem: (k: string, v: string) => (items[k] = v),
    });
    return items;
  };

  test.each([
    ['["a","a","b"]', ['a', 'b']],
    ['[]', []],
    ['[""]', undefined],
    ['["a",3]', undefined],
    ['{"a":1}', undefined],
    ['[', undefined],
    [JSON.stringify(['x'.repeat(1025)]), undefined],
  ])('%s reads as %o', (stored, expected) => {
    storage({ [selectionKeyPrefix + encodeURIComponent('acc/1')]: stored });
    expect(readCalendarSelection('acc/1')).toEqual(expected);
  });

  test('saving drops duplicates and refuses bad ids; a storage failure is no error', () => {
    const items = storage({});
    saveCalendarSelection('acc', ['a', 'b', 'a']);
    expect(items[selectionKeyPrefix + 'acc']).toBe('["a","b"]');
    saveCalendarSelection('acc', ['']);
    expect(items[selectionKeyPrefix + 'acc']).toBe('["a","b"]');
    expect(readCalendarSelection('')).toBeUndefined();
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    });
    expect(readCalendarSelection('acc')).toBeUndefined();
    expect(() => saveCalendarSelection('acc', ['a'])).not.toThrow();
  });
});
