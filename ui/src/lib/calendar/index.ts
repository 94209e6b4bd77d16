// What other parts of the page use of the calendar.
export { default as EventEditor } from './EventEditor.svelte';
export { default as CalendarView } from './CalendarView.svelte';
export { readCalendarSelection, saveCalendarSelection } from './selection';
export type { EventPrefill } from './editor';
export type { CalendarAccount, CalendarEvent, CalendarInfo, PaletteEntry } from './types';
export { calendarEventCache, cacheKey } from './cache';
export { layoutDay } from './layout';
export { dayKey, dayStart, monthGrid, occursOn, visibleDays } from './days';
export { pageZone, wallTimeIn, wallTimeToInstant, zonedParts } from './zones';
export { eventColours } from './colours';
