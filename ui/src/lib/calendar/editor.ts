// The event editor's rules apart from its markup: opening values, the request body, the save
// button's words and the availability rows.
import { isExpectedAddress } from '$lib/shell/desktop';
import { eventWallTime, exclusiveEndDate, inclusiveEndDate, wallTimeToInstant } from './zones';
import { ok, refused, type CalendarEvent, type CalendarInfo, type Outcome } from './types';

export const meetHosts = ['meet.google.com'];
export const endNotAfterStartText = 'End time must be after the start time.';
export const notWritableText = 'Choose a calendar that allows event creation.';
export const saveFailedText = 'Event could not be saved.';
export const availabilityFailedText = 'Availability check failed.';

/** Prefill of a new event, as an assistant proposal gives it. */
export type EventPrefill = {
  calendarId?: string;
  summary?: string;
  description?: string;
  location?: string;
  guests?: string[];
  colorId?: string;
  start?: string;
  end?: string;
  startDate?: string;
  endDate?: string;
  timeZone?: string;
};

export type EditorForm = {
  title: string;
  description: string;
  location: string;
  guestsText: string;
  calendarId: string;
  colorId: string;
  allDay: boolean;
  startDate: string;
  endDate: string;
  start: string;
  end: string;
  sendInvitations: boolean;
  addMeet: boolean;
};

/** The wall times an edited timed event had when the dialog opened. */
export type Opening = { start: string; end: string } | null;

/**
 * The guests of the guests field: split at commas, semicolons and line breaks (not inside a quoted
 * name), each trimmed; a pasted "Name <address>" gives its address; empty entries and repeats
 * (letter case ignored, the first kept) are dropped.
 */
export function parseGuests(text: string): string[] {
  const parts: string[] = [];
  let part = '';
  let quoted = false;
  for (const ch of text) {
    if (ch === '"') quoted = !quoted;
    if (!quoted && /[,;\r\n]/.test(ch)) {
      parts.push(part);
      part = '';
    } else part += ch;
  }
  parts.push(part);
  const seen = new Set<string>();
  const guests: string[] = [];
  for (const raw of parts) {
    const angled = /<([^<>]*)>\s*$/.exec(raw);
    const guest = (angled ? angled[1] : raw).trim();
    const key = guest.toLowerCase();
    if (guest === '' || seen.has(key)) continue;
    seen.add(key);
    guests.push(guest);
  }
  return guests;
}

// The address rule the engine applies: a dot-atom local part (letters beyond ASCII allowed),
// "@", and a dot-atom domain or a bracketed literal.
const atom = "[A-Za-z0-9!#$%&'*+\\-/=?^_`{|}~\\u0080-\\u{10FFFF}]+";
const dotAtom = `${atom}(?:\\.${atom})*`;
const bareAddress = new RegExp(`^${dotAtom}@(?:${dotAtom}|\\[[\\x21-\\x5a\\x5e-\\x7e]*\\])$`, 'u');
const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

/** Guests for a new event; an edited one may keep the larger list Google allows. */
export const newEventGuestLimit = 20;
export const editedEventGuestLimit = 500;

/** The guest list's fault as the engine would tell it, or '' when it would pass. */
export function guestProblem(guests: string[], most: number): string {
  if (guests.length > most) return `Invite at most ${most} guests. Remove ${guests.length - most} from the guest list.`;
  const seen = new Set<string>();
  for (const guest of guests) {
    if (bytes(guest) > 254 || /[\u0000-\u001f\u007f]/.test(guest))
      return 'A guest in the guest list is not an email address. Enter only addresses, separated by commas.';
    if (!bareAddress.test(guest)) return `The guest “${guest}” is not a plain email address. Enter only the address, such as name@example.com.`;
    if (seen.has(guest.toLowerCase())) return `The guest “${guest}” is listed twice. Remove the repeat from the guest list.`;
    seen.add(guest.toLowerCase());
  }
  return '';
}

export const noTitleText = 'Add a title for this event.';
export const longTitleText = 'Shorten the event title to 500 bytes (fewer characters for non-Latin text).';
export const longDescriptionText = 'Shorten the description to 20,000 bytes (fewer characters for non-Latin text).';
export const longLocationText = 'Shorten the location or meeting link to 1,000 bytes (fewer characters for non-Latin text).';

/**
 * Which typed texts are longer than the engine takes, each in its words ('' where it fits). The
 * limits count UTF-8 bytes, as the engine does; the title is counted as it is sent (trimmed).
 */
export function lengthFaults(form: Pick<EditorForm, 'title' | 'description' | 'location'>) {
  return {
    title: bytes(form.title.trim()) > 500 ? longTitleText : '',
    description: bytes(form.description) > 20_000 ? longDescriptionText : '',
    location: bytes(form.location) > 1_000 ? longLocationText : '',
  };
}

/** What the engine would refuse in the fields the user types, in its words, or '' when it would take them. */
export function formProblem(form: EditorForm, editing: boolean): string {
  if (form.title.trim() === '') return noTitleText;
  const long = lengthFaults(form);
  if (long.title || long.description || long.location) return long.title || long.description || long.location;
  return guestProblem(parseGuests(form.guestsText), editing ? editedEventGuestLimit : newEventGuestLimit);
}

export function editorZone(event: CalendarEvent | undefined, initial: EventPrefill | undefined, pageZone: string): string {
  return event?.start?.timeZone || initial?.timeZone || pageZone;
}

export function hasConference(event: CalendarEvent | undefined): boolean {
  return !!event && (!!event.hangoutLink || !!event.conferenceData);
}

/** The event's Meet address when it is a checked https address on Meet's host, else undefined. */
export function meetLink(event: CalendarEvent | undefined): string | undefined {
  const link = event?.hangoutLink;
  return link && isExpectedAddress(link, meetHosts) ? link : undefined;
}

/** A random UUID's 32 hexadecimal digits: the id a new event is created under, kept across retries. */
export function newEventId(): string {
  return crypto.randomUUID().replace(/-/g, '');
}

/** The form as the dialog opens, and the opening wall times of an edited timed event. */
export function openingForm(o: {
  day: string;
  zone: string;
  initialCalendarId: string;
  event?: CalendarEvent;
  initial?: EventPrefill;
}): Outcome<{ form: EditorForm; opening: Opening }> {
  const { event, initial, day, zone } = o;
  const form: EditorForm = {
    title: event?.summary ?? initial?.summary ?? '',
    description: event?.description ?? initial?.description ?? '',
    location: event?.location ?? initial?.location ?? '',
    guestsText: event
      ? (event.attendees ?? []).map((a) => a.email ?? '').filter((e) => e).join(', ')
      : (initial?.guests ?? []).join(', '),
    calendarId: event?.calendarId || initial?.calendarId || o.initialCalendarId,
    colorId: event?.colorId ?? initial?.colorId ?? '',
    allDay: false,
    startDate: day,
    endDate: day,
    start: `${day}T09:00`,
    end: `${day}T09:30`,
    sendInvitations: false,
    addMeet: false,
  };
  let opening: Opening = null;
  const allDayFrom = (start: string, exclusiveEnd: string): Outcome<void> => {
    const end = inclusiveEndDate(exclusiveEnd);
    if (!end.ok) return end;
    form.allDay = true;
    form.startDate = start;
    form.endDate = end.value;
    return ok(undefined);
  };
  const timedFrom = (start: string | undefined, end: string | undefined): Outcome<void> => {
    const s = eventWallTime(start, zone);
    if (!s.ok) return s;
    const e = eventWallTime(end, zone);
    if (!e.ok) return e;
    form.start = s.value;
    form.end = e.value;
    form.startDate = s.value.slice(0, 10);
    form.endDate = e.value.slice(0, 10);
    return ok(undefined);
  };
  let filled: Outcome<void> = ok(undefined);
  if (event) {
    if (event.start?.date && event.end?.date) filled = allDayFrom(event.start.date, event.end.date);
    else {
      filled = timedFrom(event.start?.dateTime, event.end?.dateTime);
      if (filled.ok) opening = { start: form.start, end: form.end };
    }
  } else if (initial?.startDate && initial.endDate) filled = allDayFrom(initial.startDate, initial.endDate);
  else if (initial?.start && initial.end) filled = timedFrom(initial.start, initial.end);
  if (!filled.ok) return refused(filled.error);
  return ok({ form, opening });
}

/** start and end instants of a timed form; untouched ends of an edited event keep Google's texts. */
export function timedRange(form: EditorForm, opening: Opening, event: CalendarEvent | undefined, zone: string): Outcome<{ start: string; end: string }> {
  const instant = (wall: string, openingWall: string | undefined, received: string | undefined): Outcome<string> =>
    event && opening && received && wall === openingWall ? ok(received) : wallTimeToInstant(wall, zone);
  const start = instant(form.start, opening?.start, event?.start?.dateTime);
  if (!start.ok) return start;
  const end = instant(form.end, opening?.end, event?.end?.dateTime);
  if (!end.ok) return end;
  if (!(new Date(end.value).getTime() > new Date(start.value).getTime())) return refused(endNotAfterStartText);
  return ok({ start: start.value, end: end.value });
}

/** The body of the create (POST) or update (PATCH) request. */
export function requestBody(o: {
  form: EditorForm;
  opening: Opening;
  event?: CalendarEvent;
  zone: string;
  eventId: string;
  conferenceRequestId: string;
}): Outcome<Record<string, unknown>> {
  const { form, event } = o;
  const problem = formProblem(form, !!event);
  if (problem) return refused(problem);
  const guests = parseGuests(form.guestsText);
  const body: Record<string, unknown> = event ? { etag: event.etag ?? '' } : { id: o.eventId };
  body.calendarId = form.calendarId;
  body.summary = form.title.trim();
  body.description = form.description;
  body.location = form.location;
  if (form.allDay) {
    const end = exclusiveEndDate(form.startDate, form.endDate);
    if (!end.ok) return end;
    body.startDate = form.startDate;
    body.endDate = end.value;
  } else {
    const range = timedRange(form, o.opening, event, o.zone);
    if (!range.ok) return range;
    body.start = range.value.start;
    body.end = range.value.end;
    body.timeZone = o.zone;
  }
  body.guests = guests;
  body.colorId = form.colorId;
  body.sendInvitations = form.sendInvitations && guests.length > 0;
  if (form.addMeet && !hasConference(event)) {
    body.addGoogleMeet = true;
    body.conferenceRequestId = o.conferenceRequestId;
  }
  return ok(body);
}

export function saveLabel(editing: boolean, form: EditorForm, guestCount: number, conference: boolean): string {
  const verb = editing ? 'Update' : 'Save';
  const meet = form.addMeet && !conference;
  if (form.sendInvitations && guestCount > 0) return `${verb}${meet ? ' & add Meet' : ''} & invite ${guestCount}`;
  if (meet) return `${verb} with Google Meet`;
  return `${verb} event`;
}

export type AvailabilityRow = { id: string; label: string; status: string };

type FreeBusy = { calendars?: Record<string, { busy?: unknown; errors?: unknown[] } | undefined> };

export function availabilityRows(answer: FreeBusy, calendar: CalendarInfo | undefined, calendarId: string, accountEmail: string, guests: string[]): AvailabilityRow[] {
  const entries = answer?.calendars ?? {};
  const status = (entry: { busy?: unknown; errors?: unknown[] } | undefined) => {
    if (!entry || (Array.isArray(entry.errors) && entry.errors.length > 0) || !Array.isArray(entry.busy)) return 'Availability unavailable';
    return entry.busy.length > 0 ? 'Busy during this time' : 'Free during this time';
  };
  const rows: AvailabilityRow[] = [
    { id: calendarId, label: calendar?.summary || accountEmail, status: status(entries[calendarId] ?? entries['primary']) },
  ];
  for (const guest of guests) {
    if (rows.some((r) => r.id === guest)) continue;
    rows.push({ id: guest, label: guest, status: status(entries[guest]) });
  }
  return rows;
}

/** The palette ordered by numeric id, then by id text. */
export function orderedPalette<T extends { id: string }>(palette: T[]): T[] {
  return [...palette].sort((a, b) => {
    const na = Number(a.id);
    const nb = Number(b.id);
    if (Number.isFinite(na) && Number.isFinite(nb) && na !== nb) return na - nb;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}
