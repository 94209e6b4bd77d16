// The calendar's requests to the engine. Account and event ids are URI-encoded in the path.
import { engineRequest, engineSend } from '$lib/engine/client';
import type { CalendarAccount, CalendarEvent, CalendarInfo, PaletteEntry } from './types';

const base = (accountId: string) => `/calendar/${encodeURIComponent(accountId)}`;

export type FreeBusyAnswer = { calendars?: Record<string, { busy?: unknown; errors?: unknown[] }> };

export async function calendarAccounts(): Promise<CalendarAccount[]> {
  return (await engineRequest<CalendarAccount[]>('/calendar/accounts')) ?? [];
}

export function accountCalendars(accountId: string): Promise<{ calendars?: CalendarInfo[]; eventColors?: PaletteEntry[] }> {
  return engineRequest(`${base(accountId)}/calendars`);
}

export function rangeEvents(accountId: string, start: string, end: string, calendarIds: string[]): Promise<{ items?: CalendarEvent[]; nextPageToken?: string }> {
  const query = new URLSearchParams({ start, end });
  for (const id of calendarIds) query.append('calendarId', id);
  return engineRequest(`${base(accountId)}/events?${query}`);
}

export function disconnectCalendar(accountId: string): Promise<void> {
  return engineRequest(base(accountId), { method: 'DELETE' });
}

export function createEvent(accountId: string, body: Record<string, unknown>): Promise<CalendarEvent> {
  return engineSend(`${base(accountId)}/events`, 'POST', body);
}

export function updateEvent(accountId: string, eventId: string, body: Record<string, unknown>): Promise<CalendarEvent> {
  return engineSend(`${base(accountId)}/events/${encodeURIComponent(eventId)}`, 'PATCH', body);
}

export function checkAvailability(accountId: string, body: { start: string; end: string; guests: string[]; calendarIds: string[] }): Promise<FreeBusyAnswer> {
  return engineSend(`${base(accountId)}/availability`, 'POST', body);
}
