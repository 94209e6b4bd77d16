// Instants and wall times in a named time zone, and the all-day end dates Google keeps exclusive.
import { ok, refused, type Outcome } from './types';

export const invalidTimeText = 'Choose a valid start and end time.';
export const missingTimeText = 'This local time does not exist. Choose a valid time around daylight saving changes.';
export const invalidZoneText = 'Choose a valid time zone for this event.';
export const invalidEventTimeText = 'Google returned an invalid event time.';
export const invalidEventDateText = 'Google returned an invalid event date.';
export const invalidDatesText = 'Choose valid start and end dates.';
export const endBeforeStartText = 'The end date must be the same as or after the start date.';

const formatters = new Map<string, Intl.DateTimeFormat>();

// undefined when the zone is not one the formatter knows.
function formatter(zone: string | undefined): Intl.DateTimeFormat | undefined {
  const key = zone ?? '';
  let f = formatters.get(key);
  if (f) return f;
  try {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone || undefined,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
    });
  } catch {
    return undefined;
  }
  formatters.set(key, f);
  return f;
}

/** The page's own IANA time zone. */
export function pageZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
}

type Fields = { year: number; month: number; day: number; hour: number; minute: number };

function fields(instant: number, f: Intl.DateTimeFormat): Fields {
  const out: Record<string, number> = {};
  for (const p of f.formatToParts(new Date(instant))) if (p.type !== 'literal') out[p.type] = Number(p.value);
  return { year: out.year, month: out.month, day: out.day, hour: out.hour % 24, minute: out.minute };
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');
const wallText = (x: Fields) => `${pad(x.year, 4)}-${pad(x.month)}-${pad(x.day)}T${pad(x.hour)}:${pad(x.minute)}`;

/** The day and minute of the day of an instant in a zone; the page's zone when the name is not valid. */
export function zonedParts(instant: Date, zone: string): { day: string; minuteOfDay: number } {
  const x = fields(instant.getTime(), formatter(zone) ?? formatter(undefined)!);
  return { day: wallText(x).slice(0, 10), minuteOfDay: x.hour * 60 + x.minute };
}

/** YYYY-MM-DDTHH:MM of an instant in a zone (the page's zone when the name is not valid). */
export function wallTimeIn(instant: Date, zone: string): string {
  return wallText(fields(instant.getTime(), formatter(zone) ?? formatter(undefined)!));
}

/** The wall time of an event's instant text, as the editor shows it. */
export function eventWallTime(text: string | undefined, zone: string): Outcome<string> {
  const t = new Date(text ?? '').getTime();
  if (!text || !Number.isFinite(t)) return refused(invalidEventTimeText);
  return ok(wallTimeIn(new Date(t), zone));
}

const wallPattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;
const datePattern = /^(\d{4})-(\d{2})-(\d{2})$/;

// The UTC instant of a calendar date (and time), or NaN when the date does not exist.
function utc(y: number, mo: number, d: number, h = 0, mi = 0): number {
  const date = new Date(Date.UTC(2000, mo - 1, d, h, mi));
  // Date.UTC reads years below 100 as 19xx; set the year itself.
  date.setUTCFullYear(y);
  if (mo < 1 || mo > 12 || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return NaN;
  return date.getTime();
}

const minute = 60_000;
const day = 86_400_000;

/** Why a wall time names no instant: not of the form, no such date or time of day, skipped by a clock change, or no such zone. */
export type WallTimeFault = 'form' | 'date' | 'gap' | 'zone';

/**
 * The instant (milliseconds) of a wall time YYYY-MM-DDTHH:MM in a zone. A wall time that occurs
 * twice, when clocks go back, is the earlier of its two instants: the first time the clock shows
 * it, as calendars commonly read such a time. Every wall time the page turns into an instant goes
 * through here, so an event and a reminder at the same local time are at the same instant.
 */
export function zonedInstant(wall: string, zone: string): { ok: true; instant: number } | { ok: false; fault: WallTimeFault } {
  const m = wallPattern.exec(wall);
  if (!m) return { ok: false, fault: 'form' };
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  if (h > 23 || mi > 59) return { ok: false, fault: 'date' };
  const target = utc(y, mo, d, h, mi);
  if (!Number.isFinite(target)) return { ok: false, fault: 'date' };
  const f = zone ? formatter(zone) : undefined;
  if (!f) return { ok: false, fault: 'zone' };
  // The zone's offset (wall minus instant) at an instant, to the minute the formatter shows.
  const offset = (instant: number) => {
    const x = fields(instant, f);
    return utc(x.year, x.month, x.day, x.hour, x.minute) - Math.floor(instant / minute) * minute;
  };
  // The offsets in force a day before and a day after are the only ones the wall time can be
  // read with (no zone changes its clocks twice within two days); each gives one candidate.
  const candidates = [offset(target - day), offset(target), offset(target + day)].map((o) => target - o);
  const matching = candidates.filter((c) => wallText(fields(c, f)) === wall);
  if (matching.length === 0) return { ok: false, fault: 'gap' };
  return { ok: true, instant: Math.min(...matching) };
}

/** The instant of a wall time in a zone, as UTC ISO text with milliseconds. */
export function wallTimeToInstant(wall: string, zone: string): Outcome<string> {
  const at = zonedInstant(wall, zone);
  if (at.ok) return ok(new Date(at.instant).toISOString());
  return refused(at.fault === 'gap' ? missingTimeText : at.fault === 'zone' ? invalidZoneText : invalidTimeText);
}

function dateValue(key: string): number {
  const m = datePattern.exec(key);
  if (!m) return NaN;
  return utc(Number(m[1]), Number(m[2]), Number(m[3]));
}

const dateText = (t: number) => new Date(t).toISOString().slice(0, 10);

/** The editor's inclusive end of an all-day event from Google's exclusive end. */
export function inclusiveEndDate(exclusiveEnd: string): Outcome<string> {
  const t = dateValue(exclusiveEnd);
  if (!Number.isFinite(t)) return refused(invalidEventDateText);
  return ok(dateText(t - 86_400_000));
}

/** Google's exclusive end of an all-day event from the editor's start and inclusive end. */
export function exclusiveEndDate(start: string, inclusiveEnd: string): Outcome<string> {
  if (!datePattern.test(start) || !datePattern.test(inclusiveEnd)) return refused(invalidDatesText);
  const s = dateValue(start);
  const e = dateValue(inclusiveEnd);
  if (!Number.isFinite(s) || !Number.isFinite(e) || e < s) return refused(endBeforeStartText);
  return ok(dateText(e + 86_400_000));
}
