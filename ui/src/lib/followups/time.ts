// Reply-reminder times: what a date-and-time field shows (local minutes) and the instant sent.
import { pageZone, zonedInstant } from '$lib/calendar/zones';
const pad = (n: number) => String(n).padStart(2, '0');

export function localMinuteText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export const malformedTimeText = 'Choose a date and time for the reminder.';
export const missingTimeText = 'That local date and time does not exist. Choose another time.';
export const pastTimeText = 'Choose a future date and time for the reminder.';

export type DueAt = { ok: true; dueAt: string } | { ok: false; error: string };

/**
 * The instant of a local minute text as UTC with milliseconds, or why it cannot be used. A time
 * that occurs twice when clocks go back is its earlier instant, by the calendar's own rule.
 */
export function reminderDueAt(text: string, now: Date = new Date()): DueAt {
  const at = zonedInstant(text, pageZone());
  if (!at.ok) return { ok: false, error: at.fault === 'form' ? malformedTimeText : missingTimeText };
  if (at.instant <= now.getTime()) return { ok: false, error: pastTimeText };
  return { ok: true, dueAt: new Date(at.instant).toISOString() };
}

/** Tomorrow at 09:00 local time, by calendar day rather than 24 hours. */
export function defaultReminderTime(from: Date = new Date()): string {
  return localMinuteText(new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1, 9, 0, 0, 0));
}
