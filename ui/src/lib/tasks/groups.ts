// How the tasks view orders and labels tasks, against today's local calendar date.
import type { Task } from './types';

export type TaskFilter = 'open' | 'suggested' | 'waiting' | 'done' | 'all' | 'linear';
export type GroupId = 'overdue' | 'today' | 'upcoming' | 'unscheduled' | 'completed';
export type TaskGroup = { id: GroupId; title: string; detail: string; tasks: Task[] };

const groupTexts: Record<GroupId, [string, string]> = {
  overdue: ['Overdue', 'Needs attention'],
  today: ['Due today', 'Your focus for today'],
  upcoming: ['Upcoming', 'Sorted by due date'],
  unscheduled: ['No due date', 'Whenever you’re ready'],
  completed: ['Completed', 'Finished tasks'],
};

export function filterTasks(tasks: Task[], filter: TaskFilter): Task[] {
  if (filter === 'open') return tasks.filter((t) => t.status === 'todo');
  if (filter === 'done') return tasks.filter((t) => t.status === 'done');
  if (filter === 'linear') return tasks.filter((t) => t.source === 'linear');
  if (filter === 'all') return tasks;
  return [];
}

const collator = () => new Intl.Collator(undefined);

/** Open tasks split into overdue, due today, upcoming and undated; completed ones newest first. */
export function taskGroups(tasks: Task[], today: string): TaskGroup[] {
  const order = collator();
  const byDue = (a: Task, b: Task) => {
    const da = a.dueDate || '9999-12-31';
    const db = b.dueDate || '9999-12-31';
    return da < db ? -1 : da > db ? 1 : order.compare(a.title, b.title);
  };
  const buckets: Record<GroupId, Task[]> = { overdue: [], today: [], upcoming: [], unscheduled: [], completed: [] };
  for (const t of tasks) {
    if (t.status === 'done') buckets.completed.push(t);
    else if (!t.dueDate) buckets.unscheduled.push(t);
    else if (t.dueDate < today) buckets.overdue.push(t);
    else if (t.dueDate === today) buckets.today.push(t);
    else buckets.upcoming.push(t);
  }
  for (const id of ['overdue', 'today', 'upcoming', 'unscheduled'] as const) buckets[id].sort(byDue);
  buckets.completed.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  return (Object.keys(groupTexts) as GroupId[])
    .filter((id) => buckets[id].length > 0)
    .map((id) => ({ id, title: groupTexts[id][0], detail: groupTexts[id][1], tasks: buckets[id] }));
}

/** A calendar date read as noon local time, so no zone offset moves it to another day. */
function noonOf(date: string): Date {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d, 12);
}

export type DueTone = 'danger' | 'accent' | 'muted';

export function dueLabel(task: Task, today: string): { text: string; tone: DueTone } | null {
  if (!task.dueDate) return null;
  const open = task.status === 'todo';
  const when = noonOf(task.dueDate);
  if (task.dueDate < today) {
    const day = when.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    return { text: `Overdue · ${day}`, tone: open ? 'danger' : 'muted' };
  }
  if (task.dueDate === today) return { text: 'Due today', tone: open ? 'accent' : 'muted' };
  const day = when.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  return { text: `Due ${day}`, tone: 'muted' };
}

export const paneTitles: Record<TaskFilter, string> = {
  open: 'Open tasks',
  suggested: 'Suggested',
  waiting: 'Waiting for a reply',
  done: 'Completed',
  all: 'All tasks',
  linear: 'Linear issues',
};
