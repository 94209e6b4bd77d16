// What the calendar view shows, as the assistant takes it for the calendar context of a question.
import { addDays, dayStart, type CalendarLayout } from './days';
import type { CalendarEvent } from './types';

export type SnapshotEvent = {
  id: string;
  calendarId: string;
  summary: string;
  description: string;
  start: string;
  end: string;
  timeZone: string;
  location: string;
};

export type CalendarSnapshot = {
  accountId: string;
  calendarIds: string[];
  start: string;
  end: string;
  selectedDate: string;
  view: CalendarLayout;
  partial: boolean;
  events: SnapshotEvent[];
};

/** The visible range: local midnight of the first day to local midnight after the last, as UTC text. */
export function visibleRange(days: string[]): { start: string; end: string } {
  return {
    start: dayStart(days[0]).toISOString(),
    end: dayStart(addDays(days[days.length - 1], 1)).toISOString(),
  };
}

export function buildSnapshot(o: {
  accountId: string;
  calendarIds: string[];
  days: string[];
  selectedDate: string;
  view: CalendarLayout;
  partial: boolean;
  events: CalendarEvent[];
  zone: string;
}): CalendarSnapshot {
  const selected = new Set(o.calendarIds);
  const events: SnapshotEvent[] = [];
  for (const e of o.events) {
    if (e.status === 'cancelled' || !selected.has(e.calendarId)) continue;
    const start = e.start?.dateTime || e.start?.date || '';
    const end = e.end?.dateTime || e.end?.date || '';
    if (!e.id || !start || !end) continue;
    events.push({
      id: e.id,
      calendarId: e.calendarId,
      summary: e.summary || 'Untitled event',
      description: e.description || '',
      start,
      end,
      timeZone: e.start?.timeZone || o.zone,
      location: e.location || '',
    });
  }
  return {
    accountId: o.accountId,
    calendarIds: [...o.calendarIds],
    ...visibleRange(o.days),
    selectedDate: o.selectedDate,
    view: o.view,
    partial: o.partial,
    events,
  };
}
