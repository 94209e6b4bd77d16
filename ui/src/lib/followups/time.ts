// Reply-reminder times: what a date-and-time field shows (local minutes) and the instant sent.
const pad = (n: number) => String(n).padStart(2, '0');

export function localMinuteText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export const malformedTimeText = 'Choose a date and time for the reminder.';
export const missingTimeText = 'That local date and time does not exist. Choose another time.';
export const pastTimeText = 'Choose a future date and time for the reminder.';

export type DueAt = { ok: true; dueAt: string } | { ok: false; error: string };

/** The instant of a local minute text as UTC with milliseconds, or why it cannot be used. */
export function reminderDueAt(text: string, now: Date = new Date()): DueAt {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text);
  if (!m) return { ok: false, error: malformedTimeText };
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const at = new Date(y, mo - 1, d, h, mi);
  // February 30 rolls into March and a skipped daylight-saving hour moves on: both read back differently.
  if (Number.isNaN(at.getTime()) || localMinuteText(at) !== text) return { ok: false, error: missingTimeText };
  if (at.getTime() <= now.getTime()) return { ok: false, error: pastTimeText };
  return { ok: true, dueAt: at.toISOString() };
}

/** Tomorrow at 09:00 local time, by calendar day rather than 24 hours. */
export function defaultReminderTime(from: Date = new Date()): string {
  return localMinuteText(new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1, 9, 0, 0, 0));
}
