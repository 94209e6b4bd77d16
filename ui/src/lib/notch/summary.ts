// What the notch panel shows, built by the main page from the new-mail notices, the due tasks
// and the coming day's events. Without previews no item carries a subject, sender, event name or
// task title: the panel sits above every other program.
import { addDays, dayKey, dayStart } from '$lib/calendar/days';
import type { CalendarEvent } from '$lib/calendar/types';
import type { NewMail } from '$lib/mail/types';
import type { Task } from '$lib/tasks/types';
import { instantOf, notchItemDetail } from './time';
import type { NotchItem, Snapshot } from './types';

export type RelayEvent = CalendarEvent & { accountId: string };

export type SummaryInput = {
  newMail: NewMail[];
  tasks: Task[];
  events: RelayEvent[];
  preview: boolean;
  now: number;
  status: string;
};

const dayMs = 86_400_000;
const urgentWithinMs = 600_000;
const perKind = 3;
const dayPattern = /^\d{4}-\d{2}-\d{2}$/;

const validDay = (d: string | undefined): d is string => !!d && dayPattern.test(d) && !Number.isNaN(dayStart(d).getTime());

function mailItems(newMail: NewMail[], preview: boolean): NotchItem[] {
  const seen = new Set<string>();
  const items: NotchItem[] = [];
  for (const n of newMail) {
    const key = JSON.stringify([n.accountId, n.threadId]);
    if (seen.has(key)) continue;
    seen.add(key);
    items.push({
      id: `mail:${n.accountId}:${n.threadId}:${n.notificationId ?? 'initial'}`,
      kind: 'mail',
      urgent: true,
      title: preview ? n.subject || '(No subject)' : 'New email',
      detail: preview ? n.from : 'Open Brisel to read it',
      threadId: n.threadId,
      accountId: n.accountId,
    });
    if (items.length === perKind) break;
  }
  return items;
}

function dueTasks(tasks: Task[], today: string): Task[] {
  return tasks
    .filter((t) => t.status === 'todo' && !!t.dueDate && t.dueDate.slice(0, 10) <= today)
    .sort((a, b) => (a.dueDate < b.dueDate ? -1 : a.dueDate > b.dueDate ? 1 : 0));
}

function taskItem(t: Task, preview: boolean, today: string): NotchItem {
  return {
    id: `task:${t.id}`,
    kind: 'task',
    urgent: true,
    title: preview ? t.title : 'Task due',
    detail: t.dueDate.slice(0, 10) < today ? 'Overdue' : 'Due today',
  };
}

type Upcoming = { event: RelayEvent; allDay: boolean; order: number };

// Starts carry their own offsets ("09:30Z", "10:00+02:00"), so they are compared as instants;
// an all-day event counts from its local midnight and comes first on a tie.
function upcomingEvents(events: RelayEvent[], now: number, today: string, tomorrow: string): Upcoming[] {
  const out: Upcoming[] = [];
  for (const event of events) {
    if (event.status === 'cancelled') continue;
    const startTime = event.start?.dateTime;
    if (startTime) {
      const start = instantOf(startTime);
      const end = instantOf(event.end?.dateTime ?? startTime);
      if (start === null || end === null) continue;
      if (end > now && start <= now + dayMs) out.push({ event, allDay: false, order: start });
      continue;
    }
    const startDay = event.start?.date;
    const endDay = event.end?.date;
    if (!validDay(startDay)) continue;
    if (startDay <= tomorrow && !!endDay && endDay > today)
      out.push({ event, allDay: true, order: dayStart(startDay).getTime() });
  }
  return out.sort((a, b) => a.order - b.order || Number(b.allDay) - Number(a.allDay));
}

function calendarItem({ event, allDay }: Upcoming, preview: boolean, now: number, today: string): NotchItem {
  const startTime = event.start?.dateTime;
  const startKey = startTime ?? event.start?.date ?? '';
  const item: NotchItem = {
    id: `calendar:${event.accountId}:${event.calendarId}:${event.id}:${startKey}`,
    kind: 'calendar',
    title: preview ? event.summary || '(Untitled event)' : 'Upcoming calendar event',
    detail: '',
    accountId: event.accountId,
  };
  if (allDay) {
    const startDay = event.start?.date ?? '';
    const endDay = event.end?.date;
    if (validDay(endDay)) item.endTime = dayStart(endDay).toISOString();
    item.urgent = startDay <= today;
    item.detail = startDay <= today ? 'All day today' : 'All day tomorrow';
    return item;
  }
  item.startTime = startTime;
  item.endTime = event.end?.dateTime ?? startTime;
  item.urgent = (instantOf(startTime) ?? Infinity) <= now + urgentWithinMs;
  item.detail = notchItemDetail({ ...item, detail: '' }, now);
  return item;
}

/** The snapshot without its assistant context. */
export function buildNotchSummary(input: SummaryInput): Snapshot {
  const nowDate = new Date(input.now);
  const today = dayKey(nowDate);
  const tomorrow = addDays(today, 1);
  const due = dueTasks(input.tasks, today);
  const events = upcomingEvents(input.events, input.now, today, tomorrow).slice(0, perKind);
  return {
    items: [
      ...mailItems(input.newMail, input.preview),
      ...events.map((e) => calendarItem(e, input.preview, input.now, today)),
      ...due.slice(0, perKind).map((t) => taskItem(t, input.preview, today)),
    ],
    dueCount: due.length,
    mailCount: input.newMail.length,
    status: input.status,
  };
}
