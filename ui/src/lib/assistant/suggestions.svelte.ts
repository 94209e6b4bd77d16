// The task-like proposals and the task checks the page shows. Both are reloaded from the engine
// often; a change made on this page while a reload runs wins over what the reload brings.
import { engineRequest } from '$lib/engine/client';
import type { Proposal, TaskCheck } from './types';

export const taskLikeKinds = ['task', 'task_update', 'task_complete', 'followup'];
export const isTaskLike = (p: Proposal) => taskLikeKinds.includes(p.kind);

export const suggestionStore = $state<{ items: Proposal[]; busyThreadId: string; error: string; notice: string }>({
  items: [],
  busyThreadId: '',
  error: '',
  notice: '',
});

export const taskCheckStore = $state<{ items: TaskCheck[] }>({ items: [] });

// Every local change gets a stamp; a reload keeps what was stamped after it began.
let stamp = 0;
const suggestionStamps = new Map<string, number>();
const checkStamps = new Map<string, number>();

export function isDueSuggestion(p: Proposal, now: Date = new Date()): boolean {
  if (p.state !== 'pending') return false;
  if (!p.deferredUntil) return true;
  const until = new Date(p.deferredUntil).getTime();
  return Number.isNaN(until) || until <= now.getTime();
}

/**
 * The suggestions a place lists for one conversation: those due now, and those it listed that
 * were approved since, which stay as their done line instead of vanishing under the user's click.
 * `listed` remembers, for the life of that place, what it has listed.
 */
export function listedSuggestions(items: Proposal[], threadId: string, listed: Set<string>, now: Date = new Date()): Proposal[] {
  const out = items.filter(
    (p) => p.threadId === threadId && (isDueSuggestion(p, now) || (p.state === 'approved' && listed.has(p.id))),
  );
  for (const p of out) listed.add(p.id);
  return out;
}

export function mergeSuggestions(proposals: Proposal[] | undefined) {
  if (!proposals?.length) return;
  let items = suggestionStore.items;
  for (const p of proposals) {
    if (!isTaskLike(p)) continue;
    suggestionStamps.set(p.id, ++stamp);
    const i = items.findIndex((x) => x.id === p.id);
    items = i >= 0 ? items.map((x, j) => (j === i ? p : x)) : [...items, p];
  }
  suggestionStore.items = items;
}

/** Merges one changed proposal and tells the page's other views. */
export function putSuggestion(p: Proposal) {
  mergeSuggestions([p]);
  window.dispatchEvent(new CustomEvent('brisel:proposals-updated'));
}

/** The proposals of `listed` that are task-like, with this page's changes made since `began` kept. */
export function withLocalSuggestions(listed: Proposal[], began: number): Proposal[] {
  const result = listed.filter(isTaskLike);
  for (const p of suggestionStore.items) {
    if ((suggestionStamps.get(p.id) ?? 0) <= began) continue;
    const i = result.findIndex((x) => x.id === p.id);
    if (i >= 0) result[i] = p;
    else result.push(p);
  }
  return result;
}

export const changeStamp = () => stamp;

export async function loadSuggestions() {
  const began = stamp;
  const answer = await engineRequest<{ proposals?: Proposal[] }>('/assistant/proposals');
  suggestionStore.items = withLocalSuggestions(answer?.proposals ?? [], began);
}

export function putTaskCheck(check: TaskCheck | undefined) {
  if (!check?.threadId) return;
  checkStamps.set(check.threadId, ++stamp);
  taskCheckStore.items = [...taskCheckStore.items.filter((c) => c.threadId !== check.threadId), check];
}

export async function loadTaskChecks() {
  const began = stamp;
  const answer = await engineRequest<{ checks?: TaskCheck[] }>('/ai/task-checks');
  const result = [...(answer?.checks ?? [])];
  for (const c of taskCheckStore.items) {
    if ((checkStamps.get(c.threadId) ?? 0) <= began) continue;
    const i = result.findIndex((x) => x.threadId === c.threadId);
    if (i >= 0) result[i] = c;
    else result.push(c);
  }
  taskCheckStore.items = result;
}
