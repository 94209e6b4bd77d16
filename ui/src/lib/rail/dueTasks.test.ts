// The rail's due-task count over a stand-in engine: loaded at the start, taken from the lists
// other views report, asked for again when they report a change without a list, and left alone
// once the rail stops following.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import { localDate } from './tasks';

const today = localDate(new Date());
const due = (id: string) => ({ id, status: 'todo', dueDate: today });
const later = { id: 'later', status: 'todo', dueDate: '2999-01-01' };
const done = { id: 'done', status: 'done', dueDate: today };

let engineTasks: unknown[];
let win: EventTarget;

beforeEach(() => {
  vi.resetModules();
  win = standInPage('http://127.0.0.1:1');
  vi.stubGlobal('document', Object.assign(new EventTarget(), { hasFocus: () => true, visibilityState: 'visible', documentElement: { getAttribute: () => null } }));
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      const ok = url === 'http://127.0.0.1:1/tasks';
      return new Response(JSON.stringify(ok ? engineTasks : { error: 'not found' }), {
        status: ok ? 200 : 404,
        headers: { 'Content-Type': 'application/json' },
      });
    }),
  );
});

afterEach(() => vi.unstubAllGlobals());

test('the count follows the engine and the views that report tasks, until the rail stops following', async () => {
  engineTasks = [due('a'), due('b'), later, done];
  const { dueTasks, followDueTasks } = await import('./dueTasks.svelte');
  const stop = followDueTasks();
  await vi.waitFor(() => expect(dueTasks.count).toBe(2));

  // A view that reports its list is taken at its word, without a request.
  win.dispatchEvent(new CustomEvent('brisel:tasks-updated', { detail: [due('c')] }));
  expect(dueTasks.count).toBe(1);

  // A report without a list, or a change of the tools, asks the engine again.
  engineTasks = [due('a'), due('b'), due('c')];
  win.dispatchEvent(new CustomEvent('brisel:tasks-updated'));
  await vi.waitFor(() => expect(dueTasks.count).toBe(3));
  engineTasks = [later];
  win.dispatchEvent(new Event('brisel:tools-changed'));
  await vi.waitFor(() => expect(dueTasks.count).toBe(0));

  stop();
  win.dispatchEvent(new CustomEvent('brisel:tasks-updated', { detail: [due('d')] }));
  expect(dueTasks.count).toBe(0);
});

test('a failed request keeps the last count', async () => {
  engineTasks = [due('a')];
  const { dueTasks, followDueTasks, loadDueTasks } = await import('./dueTasks.svelte');
  const stop = followDueTasks();
  await vi.waitFor(() => expect(dueTasks.count).toBe(1));
  vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'engine busy' }), { status: 503 })));
  await loadDueTasks();
  expect(dueTasks.count).toBe(1);
  stop();
});
