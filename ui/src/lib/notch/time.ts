// Countdowns and time texts of the notch panel, shared by the panel's page and the main page's
// snapshot builder, so the strip and the list never disagree about the same item.
import type { NotchItem } from './types';

const minuteMs = 60_000;

/** A span as whole minutes rounded up (at least 1): "45m", "2h", "1h 30m". */
export function formatDuration(ms: number): string {
  const minutes = Math.max(1, Math.ceil(ms / minuteMs));
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `${hours}h ${rest}m` : `${hours}h`;
}

/** The local clock time of an instant in the user's locale, minutes in two digits. */
export function formatClockTime(instant: Date): string {
  return instant.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

/** An ISO instant as milliseconds; null when missing or unreadable. */
export function instantOf(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

/** The short text beside the camera for a calendar item: "in 4m", "25m", "today", or "". */
export function notchCountdown(item: NotchItem, now: number): string {
  if (item.kind !== 'calendar') return '';
  const start = instantOf(item.startTime);
  if (start === null) {
    if (item.detail === 'All day today') return 'today';
    if (item.detail === 'All day tomorrow') return 'tomorrow';
    return '';
  }
  if (start > now) return `in ${formatDuration(start - now)}`;
  const end = instantOf(item.endTime);
  if (end !== null && end > now) return formatDuration(end - now);
  return '';
}

/** The second line of an item at `now`: a calendar item's countdown, else its own detail. */
export function notchItemDetail(item: NotchItem, now: number): string {
  if (item.kind !== 'calendar') return item.detail;
  const start = instantOf(item.startTime);
  if (start === null) return item.detail;
  if (start > now) return `In ${formatDuration(start - now)} · ${formatClockTime(new Date(start))}`;
  const end = instantOf(item.endTime);
  if (end !== null && end > now) return `Ends in ${formatDuration(end - now)}`;
  return item.detail;
}

/** The items still worth showing: calendar items whose end has passed drop out. */
export function visibleNotchItems(items: NotchItem[], now: number): NotchItem[] {
  return items.filter((item) => {
    if (item.kind !== 'calendar') return true;
    const end = instantOf(item.endTime);
    return end === null || end > now;
  });
}
