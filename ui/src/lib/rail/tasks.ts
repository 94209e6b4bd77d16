// The tasks badge: open tasks due today or earlier, by local calendar date.

export type TaskLike = { status: string; dueDate?: string | null };

export function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function dueTaskCount(tasks: TaskLike[], now: Date): number {
  const today = localDate(now);
  return tasks.filter((t) => t.status === 'todo' && t.dueDate && t.dueDate.slice(0, 10) <= today).length;
}

/** Milliseconds until 100 ms after the next local midnight. */
export function untilAfterMidnight(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return next.getTime() - now.getTime() + 100;
}
