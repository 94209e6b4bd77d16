// The calendar a question in the calendar view shares: the visible range with the events that
// best match the question, within the engine's limits.
import type { CalendarSnapshot, SnapshotEvent } from '$lib/calendar/snapshot';
import { assistantState } from './state.svelte';
import type { CalendarContext } from './types';

export const maxCalendars = 50;
export const maxEvents = 40;

const stopWords = new Set(
  'when what where who which does did are was were will with from this that have has into about show tell find calendar event events meeting meetings please can you my the and for'.split(
    ' ',
  ),
);

/** The distinct words of three or more letters or digits that say what the question is about. */
export function promptTerms(prompt: string): string[] {
  const out: string[] = [];
  for (const m of prompt.toLocaleLowerCase().matchAll(/[\p{L}\p{N}]{3,}/gu)) {
    const t = m[0];
    if (!stopWords.has(t) && !out.includes(t)) out.push(t);
  }
  return out;
}

function score(e: SnapshotEvent, terms: string[]): number {
  const summary = e.summary.toLocaleLowerCase();
  const rest = `${e.description} ${e.location}`.toLocaleLowerCase();
  let n = 0;
  for (const t of terms) {
    if (summary.includes(t)) n += 5;
    if (rest.includes(t)) n += 2;
  }
  if (terms.length >= 2 && summary.includes(terms.join(' '))) n += 8;
  return n;
}

const unreadable = Number.MAX_SAFE_INTEGER;

function utcMidnight(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.slice(0, 10));
  if (!m) return NaN;
  return Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

function distance(e: SnapshotEvent, selected: string): number {
  const a = utcMidnight(e.start);
  const b = utcMidnight(selected);
  return Number.isNaN(a) || Number.isNaN(b) ? unreadable : Math.abs(a - b);
}

export function buildCalendarContext(prompt: string, snapshot = assistantState.calendarSnapshot): CalendarContext | null {
  if (!snapshot || snapshot.calendarIds.length === 0) return null;
  const terms = promptTerms(prompt);
  const ranked = snapshot.events
    .map((e, i) => ({ e, i, score: score(e, terms), distance: distance(e, snapshot.selectedDate) }))
    .sort(
      (x, y) =>
        y.score - x.score ||
        x.distance - y.distance ||
        (x.e.start < y.e.start ? -1 : x.e.start > y.e.start ? 1 : 0) ||
        x.i - y.i,
    )
    .map((r) => r.e);

  let calendarIds: string[];
  if (snapshot.calendarIds.length <= maxCalendars) {
    calendarIds = [...snapshot.calendarIds];
  } else {
    calendarIds = [];
    for (const e of ranked) {
      if (calendarIds.length === maxCalendars) break;
      if (!calendarIds.includes(e.calendarId)) calendarIds.push(e.calendarId);
    }
    for (const id of snapshot.calendarIds) {
      if (calendarIds.length === maxCalendars) break;
      if (!calendarIds.includes(id)) calendarIds.push(id);
    }
  }
  const chosen = new Set(calendarIds);
  const events = ranked.filter((e) => chosen.has(e.calendarId)).slice(0, maxEvents);
  return {
    accountId: snapshot.accountId,
    calendarIds,
    start: snapshot.start,
    end: snapshot.end,
    events,
    totalEvents: snapshot.events.length,
    truncated: snapshot.partial || events.length < snapshot.events.length || calendarIds.length < snapshot.calendarIds.length,
    partial: snapshot.partial,
  };
}

const shortDay = (d: Date) => d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });

/** What the context names the visible calendar: its days, how many calendars, whether it still loads. */
export function calendarLabel(snapshot: CalendarSnapshot | null = assistantState.calendarSnapshot): string {
  if (!snapshot) return 'Visible calendar';
  const first = new Date(snapshot.start);
  const last = new Date(new Date(snapshot.end).getTime() - 1);
  let days: string;
  if (Number.isNaN(first.getTime()) || Number.isNaN(last.getTime())) days = snapshot.view;
  else {
    const a = shortDay(first);
    const b = shortDay(last);
    days = a === b ? a : `${a}–${b}`;
  }
  const n = snapshot.calendarIds.length;
  return `${days} · ${n} ${n === 1 ? 'calendar' : 'calendars'}${snapshot.partial ? ' · still loading' : ''}`;
}
