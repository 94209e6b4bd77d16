// Reply-reminder times, run under several TZ values by scripts/test.sh: the gap case picks the
// skipped wall time of the zone the run has.
import { describe, expect, test } from 'vitest';
import { cutToBytes, utf8Bytes } from '$lib/tasks/text';
import { wallTimeToInstant } from '$lib/calendar/zones';
import { defaultReminderTime, localMinuteText, malformedTimeText, missingTimeText, pastTimeText, reminderDueAt } from './time';

const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const gaps: Record<string, string> = {
  'Europe/Berlin': '2030-03-31T02:30',
  'America/New_York': '2030-03-10T02:30',
  'Australia/Lord_Howe': '2030-10-06T02:15',
  'America/Santiago': '2030-09-08T00:30',
};

describe('reminder times', () => {
  test('at 23:30 the default is 09:00 of the next calendar day', () => {
    expect(defaultReminderTime(new Date(2030, 5, 14, 23, 30))).toBe('2030-06-15T09:00');
    // The last day of a month and of a year roll over by calendar, not by 24 hours.
    expect(defaultReminderTime(new Date(2030, 11, 31, 23, 30))).toBe('2031-01-01T09:00');
    expect(defaultReminderTime(new Date(2030, 0, 31, 0, 5))).toBe('2030-02-01T09:00');
  });

  test('a local minute becomes its UTC instant with milliseconds', () => {
    const now = new Date(2030, 0, 1);
    const due = reminderDueAt('2030-06-15T09:00', now);
    expect(due).toEqual({ ok: true, dueAt: new Date(2030, 5, 15, 9, 0).toISOString() });
    if (due.ok) expect(due.dueAt).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000Z$/);
    expect(localMinuteText(new Date(2030, 5, 15, 9, 0))).toBe('2030-06-15T09:00');
  });

  test.each([
    ['', malformedTimeText],
    ['2030-06-15 09:00', malformedTimeText],
    ['2030-06-15T9:00', malformedTimeText],
    ['2030-06-15T09:00:00', malformedTimeText],
    ['2030-02-30T09:00', missingTimeText],
    ['2030-06-15T24:00', missingTimeText],
    ['2020-06-15T09:00', pastTimeText],
  ])('%j is refused', (text, error) => {
    expect(reminderDueAt(text, new Date(2025, 0, 1))).toEqual({ ok: false, error });
  });

  test('the current minute itself is not in the future', () => {
    const now = new Date(2030, 5, 15, 9, 0);
    expect(reminderDueAt('2030-06-15T09:00', now)).toEqual({ ok: false, error: pastTimeText });
  });

  test.runIf(zone in gaps)('a time skipped by the daylight-saving change is refused', () => {
    expect(reminderDueAt(gaps[zone], new Date(2025, 0, 1))).toEqual({ ok: false, error: missingTimeText });
  });

  // A wall time the autumn change shows twice, and the earlier of its two instants.
  const repeated: Record<string, [string, string]> = {
    'Europe/Berlin': ['2027-10-31T02:30', '2027-10-31T00:30:00.000Z'],
    'America/New_York': ['2027-11-07T01:30', '2027-11-07T05:30:00.000Z'],
    'Australia/Lord_Howe': ['2027-04-04T01:45', '2027-04-03T14:45:00.000Z'],
    'America/Santiago': ['2027-04-03T23:30', '2027-04-04T02:30:00.000Z'],
  };
  test.runIf(zone in repeated)('a time shown twice is its earlier instant, for a reminder as for an event', () => {
    const [wall, earlier] = repeated[zone];
    expect(reminderDueAt(wall, new Date(2025, 0, 1))).toEqual({ ok: true, dueAt: earlier });
    expect(wallTimeToInstant(wall, zone)).toEqual({ ok: true, value: earlier });
  });
});

describe('titles cut to the bytes the engine accepts', () => {
  test.each([
    ['ASCII under the limit', 'a'.repeat(500), 500],
    ['ASCII over the limit', 'a'.repeat(600), 500],
    // Three bytes a character: 166 whole characters fit, never half of the 167th.
    ['Japanese', '日'.repeat(600), 498],
    // Four bytes a character, two UTF-16 units each: a pair is never split.
    ['emoji', '😀'.repeat(200), 500],
    ['mixed at the edge', 'a'.repeat(499) + 'é', 499],
  ])('%s', (_, text, bytes) => {
    const cut = cutToBytes(text);
    expect(utf8Bytes(cut)).toBe(bytes);
    expect(text.startsWith(cut)).toBe(true);
    expect(cut).not.toMatch(/[\uD800-\uDBFF]$/);
  });
});
