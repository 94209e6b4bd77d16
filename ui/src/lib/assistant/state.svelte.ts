// The assistant's page-wide state. The calendar view keeps what it shows here, so a question
// asked in the calendar is about the calendar the user sees.
import { dayKey } from '$lib/calendar/days';
import type { CalendarSnapshot } from '$lib/calendar/snapshot';

export const assistantState = $state<{
  calendarSnapshot: CalendarSnapshot | null;
  calendarDate: string;
  calendarView: 'day' | 'week' | 'month';
}>({
  calendarSnapshot: null,
  calendarDate: dayKey(new Date()),
  calendarView: 'week',
});
