// The count the rail's Tasks button shows: incomplete tasks due today or overdue. It follows the
// engine's task list when the window comes back, when the tools change, when another view
// reports the tasks, and at every local midnight.
import { slots } from '$lib/layout/slots';
import { loadTaskList } from '$lib/tasks/requests';
import { dueTaskCount, untilAfterMidnight, type TaskLike } from './tasks';

export const dueTasks = $state({ count: 0 });

let tasks: TaskLike[] = [];

function recount() {
  dueTasks.count = dueTaskCount(tasks, new Date());
}

export async function loadDueTasks() {
  if (!slots.tasks) return;
  try {
    tasks = await loadTaskList();
    recount();
  } catch {
    // The badge keeps its last count.
  }
}

/** Loads the count and keeps it current; the function returned stops following. */
export function followDueTasks(): () => void {
  void loadDueTasks();
  const onVisible = () => {
    if (document.visibilityState === 'visible') void loadDueTasks();
  };
  const onTasks = (e: Event) => {
    const detail = (e as CustomEvent).detail;
    if (Array.isArray(detail)) {
      tasks = detail;
      recount();
    } else void loadDueTasks();
  };
  const onLoad = () => void loadDueTasks();
  let timer: ReturnType<typeof setTimeout>;
  const atMidnight = () => {
    timer = setTimeout(() => {
      recount();
      void loadDueTasks();
      atMidnight();
    }, untilAfterMidnight(new Date()));
  };
  atMidnight();
  window.addEventListener('focus', onLoad);
  document.addEventListener('visibilitychange', onVisible);
  window.addEventListener('brisel:tools-changed', onLoad);
  window.addEventListener('brisel:tasks-updated', onTasks);
  return () => {
    clearTimeout(timer);
    window.removeEventListener('focus', onLoad);
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener('brisel:tools-changed', onLoad);
    window.removeEventListener('brisel:tasks-updated', onTasks);
  };
}
