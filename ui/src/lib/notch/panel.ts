// The notch page's derived values: what rests in the strip, its spoken summary, and the lines
// under an answer that say how much was searched.
import { notchCountdown, notchItemDetail } from './time';
import type { CalendarSearchInfo, MailSearchInfo, NotchItem, Snapshot } from './types';

export type RestingKind = 'mail' | 'calendar' | 'task' | null;

export const urgentEvent = (visible: NotchItem[]) => visible.find((i) => i.kind === 'calendar' && i.urgent === true);

export function restingKind(s: Snapshot, urgent: NotchItem | undefined): RestingKind {
  if (s.mailCount) return 'mail';
  if (urgent) return 'calendar';
  if (s.dueCount) return 'task';
  return null;
}

const capped = (n: number) => (n > 99 ? '99+' : String(n));

export function restingText(kind: RestingKind, s: Snapshot, urgent: NotchItem | undefined, now: number): string {
  if (kind === 'calendar' && urgent) return notchCountdown(urgent, now);
  return capped(s.mailCount || s.dueCount);
}

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** What the strip says when read out: new mail first, then the urgent event, then due tasks. */
export function summaryText(s: Snapshot, urgent: NotchItem | undefined, now: number): string {
  if (s.mailCount) return counted(s.mailCount, 'new email', 'new emails');
  if (urgent) return notchItemDetail(urgent, now);
  if (s.dueCount) return counted(s.dueCount, 'task due', 'tasks due');
  return '';
}

export function assistantAvailable(s: Snapshot): boolean {
  const a = s.aiContext;
  if (!a) return false;
  return a.enabled ?? a.mailboxSearchEnabled ?? false;
}

const shown = (n: number | undefined) => (typeof n === 'number' ? String(n) : '');

export function mailCoverageText(m: MailSearchInfo): string {
  return (
    `Searched ${shown(m.indexedThreads)} locally synced conversations; ${shown(m.matchedThreads)} matched and ` +
    `${shown(m.includedThreads)} search matches were shared${m.truncated ? ' (more matches were left out)' : ''}.`
  );
}

export function calendarCoverageText(c: CalendarSearchInfo): string {
  return (
    `Shared ${shown(c.sharedEvents)} of ${shown(c.loadedEvents)}${c.partial ? '+' : ''} loaded events across ` +
    `${shown(c.calendarCount)} calendars${c.truncated ? ' (some visible events were left out)' : ''}.`
  );
}
