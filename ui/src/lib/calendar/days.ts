// Local calendar days. Days are stepped by calendar arithmetic, never by adding 24 hours, so a
// zone whose clocks change at midnight cannot skip or repeat a day.
import type { CalendarEvent } from './types';

export type CalendarLayout = 'day' | 'week' | 'month';

const pad = (n: number) => String(n).padStart(2, '0');
const dayPattern = /^(\d{4})-(\d{2})-(\d{2})$/;

/** The local YYYY-MM-DD of a date. */
export function dayKey(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function parts(key: string): [number, number, number] {
  const m = dayPattern.exec(key);
  if (!m) return [NaN, NaN, NaN];
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

/** Local midnight of a day (the first moment of it where midnight does not exist). */
export function dayStart(key: string): Date {
  const [y, m, d] = parts(key);
  const date = new Date(y, m - 1, d);
  date.setFullYear(y);
  return date;
}

/** The day `n` days after (or before) a day. */
export function addDays(key: string, n: number): string {
  const [y, m, d] = parts(key);
  const date = new Date(y, m - 1, d + n, 12);
  return dayKey(date);
}

/** The first day of the month of a day. */
export function monthOf(key: string): string {
  return key.slice(0, 8) + '01';
}

/** Monday is 0, Sunday 6. */
export function weekday(key: string): number {
  const [y, m, d] = parts(key);
  return (new Date(y, m - 1, d, 12).getDay() + 6) % 7;
}

/** The 42 days of the month view of the month that `first` begins. */
export function monthGrid(first: string): string[] {
  const start = addDays(first, -weekday(first));
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

export function visibleDays(selected: string, layout: CalendarLayout, shownMonth: string): string[] {
  if (layout === 'month') return monthGrid(shownMonth);
  if (layout === 'week') {
    const start = addDays(selected, -weekday(selected));
    return Array.from({ length: 7 }, (_, i) => addDays(start, i));
  }
  return [selected];
}

/** The number of days in the month of a day. */
export function daysInMonth(key: string): number {
  const [y, m] = parts(key);
  return new Date(y, m, 0, 12).getDate();
}

/** The same day of the month `delta` months away, clamped to that month's last day. */
export function shiftMonth(key: string, delta: number): string {
  const [y, m, d] = parts(key);
  const first = dayKey(new Date(y, m - 1 + delta, 1, 12));
  return first.slice(0, 8) + pad(Math.min(d, daysInMonth(first)));
}

export function isAllDay(e: CalendarEvent): boolean {
  return !e.start?.dateTime && !!e.start?.date;
}

/** Whether an event is shown on a day. */
export function occursOn(e: CalendarEvent, key: string): boolean {
  if (e.status === 'cancelled') return false;
  if (isAllDay(e)) {
    const start = e.start!.date!;
    const end = e.end?.date ?? addDays(start, 1);
    return start <= key && key < end;
  }
  if (!e.start?.dateTime || !e.end?.dateTime) return false;
  const start = new Date(e.start.dateTime).getTime();
  const end = new Date(e.end.dateTime).getTime();
  return start < dayStart(addDays(key, 1)).getTime() && end > dayStart(key).getTime();
}
