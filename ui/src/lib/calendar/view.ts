// Words and numbers of the calendar view apart from its markup.
import { dayStart, type CalendarLayout } from './days';
import type { CalendarEvent, CalendarInfo } from './types';

export const calendarsFailedText = 'Could not load Google Calendars. Reconnect Calendar to refresh its permissions.';
export const eventsFailedText = 'Could not refresh events.';
export const reconnectHint = ' Reconnect Calendar if Google asks for updated permissions.';
export const staleNoticePrefix = 'Showing saved events. Refresh failed: ';
export const connectFailedText = 'Calendar connection failed.';
export const refreshedText = 'Google Calendar permissions refreshed.';
export const disconnectedText = 'Calendar disconnected on this computer. You can revoke the grant in your Google account.';
export const disconnectFailedText = 'Could not disconnect.';
export const viewOnlyText = 'This Google calendar only allows viewing.';
export const noWritableCalendarText = 'Connect a Google calendar you can edit to add events.';
export const hourHeight = 64;

/** Pixels from the top of the time grid to scroll to: the current hour, or 08:00. */
export function scrollOffset(hour: number): number {
  return Math.max(0, hour * hourHeight - 128);
}

export function accessLabel(c: CalendarInfo): string {
  if (c.writable) return 'Can edit';
  if (c.eventReadable) return 'View only';
  if (c.accessRole === 'freeBusyReader') return 'Free/busy only';
  return 'No event access';
}

export function rangeTitle(layout: CalendarLayout, days: string[], shownMonth: string): string {
  const d = (key: string) => dayStart(key);
  if (layout === 'month') return d(shownMonth).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
  if (layout === 'day') return d(days[0]).toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });
  const first = d(days[0]).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  const last = d(days[days.length - 1]).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
  return `${first} – ${last}`;
}

export function timeText(instant: string, zone: string): string {
  const t = new Date(instant);
  if (!Number.isFinite(t.getTime())) return '';
  try {
    return t.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit', timeZone: zone });
  } catch {
    return t.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  }
}

/** "All day", or the start and, when there is an end, an en dash and the end, in the zone. */
export function eventTime(e: CalendarEvent, zone: string): string {
  if (!e.start?.dateTime) return 'All day';
  const start = timeText(e.start.dateTime, zone);
  return e.end?.dateTime ? `${start} – ${timeText(e.end.dateTime, zone)}` : start;
}

export function eventLabel(e: CalendarEvent, zone: string): string {
  return [e.summary || 'Untitled event', eventTime(e, zone), e.location].filter((x) => x).join(', ');
}
