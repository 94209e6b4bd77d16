// Calendar records as the engine answers them.

export type EventTime = { dateTime?: string; date?: string; timeZone?: string };

export type CalendarEvent = {
  id: string;
  etag?: string;
  calendarId: string;
  summary?: string;
  description?: string;
  start?: EventTime;
  end?: EventTime;
  attendees?: { email?: string }[];
  attendeesOmitted?: boolean;
  location?: string;
  status?: string;
  htmlLink?: string;
  colorId?: string;
  calendarColor?: string;
  calendarForegroundColor?: string;
  eventColor?: string;
  eventForegroundColor?: string;
  hangoutLink?: string;
  conferenceData?: unknown;
};

export type CalendarInfo = {
  id: string;
  summary?: string;
  primary?: boolean;
  accessRole?: string;
  writable?: boolean;
  eventReadable?: boolean;
  backgroundColor?: string;
  foregroundColor?: string;
};

export type PaletteEntry = { id: string; name: string; backgroundColor?: string; foregroundColor?: string };

export type CalendarAccount = { id: string; email: string; connected?: boolean; reconnectRequired?: boolean };

/** A value, or the sentence that says why there is none. */
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export const ok = <T>(value: T): Outcome<T> => ({ ok: true, value });
export const refused = <T = never>(error: string): Outcome<T> => ({ ok: false, error });
