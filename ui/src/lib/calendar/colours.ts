// An event's colours: its palette colour, else the colours the engine attached, else its calendar's.
import type { CalendarEvent, CalendarInfo, PaletteEntry } from './types';

const colourPattern = /^#[0-9a-f]{6}$/i;
const valid = (c: unknown): c is string => typeof c === 'string' && colourPattern.test(c);
const first = (...cs: unknown[]) => cs.find(valid) as string | undefined;

export function eventColours(
  e: CalendarEvent,
  calendars: CalendarInfo[],
  palette: PaletteEntry[],
): { background?: string; foreground?: string } {
  const entry = e.colorId ? palette.find((p) => p.id === e.colorId) : undefined;
  if (entry) return { background: first(entry.backgroundColor), foreground: first(entry.foregroundColor) };
  const calendar = calendars.find((c) => c.id === e.calendarId);
  return {
    background: first(e.eventColor, e.calendarColor, calendar?.backgroundColor),
    foreground: first(e.eventForegroundColor, e.calendarForegroundColor, calendar?.foregroundColor),
  };
}
