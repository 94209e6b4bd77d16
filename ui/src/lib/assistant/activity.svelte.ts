// The assistant's recent actions, and how a chat answer that acted is summed up.
import { engineRequest } from '$lib/engine/client';
import { assistantState } from './state.svelte';
import type { ActionResult } from './types';

export const keptActions = 50;
export const activityFailedText = 'Zorvi’s activity could not be loaded.';

export const actionActivity = $state<{ items: ActionResult[]; error: string }>({ items: [], error: '' });

const outcomeLabels: Record<string, string> = {
  mark_read: 'marked as read',
  mark_unread: 'marked as unread',
  archive_email: 'archived',
  trash_email: 'moved to Trash',
  restore_email: 'moved to Inbox',
  star_email: 'starred',
  unstar_email: 'unstarred',
};

function outcomeOf(a: ActionResult): string {
  switch (a.status) {
    case 'completed':
      return outcomeLabels[a.kind] ?? 'changed';
    case 'confirmation_required':
      return 'need confirmation';
    case 'unknown':
      return 'need checking';
    case 'undone':
      return 'undone';
    default:
      return 'canceled';
  }
}

export function actionSummaryText(actions: ActionResult[]): string {
  if (actions.length === 1) {
    const a = actions[0];
    return a.status === 'confirmation_required' ? 'Ready for your confirmation.' : a.message;
  }
  const counts = new Map<string, number>();
  for (const a of actions) {
    const o = outcomeOf(a);
    counts.set(o, (counts.get(o) ?? 0) + 1);
  }
  return [...counts].map(([label, n]) => `${n} ${label}`).join(' · ') + '.';
}

/** The text a conversation entry shows: a long answer about several actions is summed up. */
export function entryText(text: string, actions: ActionResult[] | undefined): string {
  if (actions && actions.length > 1 && (text.includes('\n') || text.length > 450)) return actionSummaryText(actions);
  return text;
}

/** Puts an action's newest result into the activity and into every answer that holds it. */
export function recordAction(result: ActionResult) {
  actionActivity.items = [result, ...actionActivity.items.filter((a) => a.id !== result.id)].slice(0, keptActions);
  let changed = false;
  const messages = assistantState.messages.map((m) => {
    const i = m.actions?.findIndex((a) => a.id === result.id) ?? -1;
    if (i < 0 || !m.actions) return m;
    changed = true;
    const statusChanged = m.actions[i].status !== result.status;
    const actions = m.actions.map((a, j) => (j === i ? result : a));
    return { ...m, actions, text: statusChanged ? actionSummaryText(actions) : m.text };
  });
  if (changed) assistantState.messages = messages;
}

export async function loadActivity() {
  try {
    const answer = await engineRequest<{ actions?: ActionResult[] }>('/ai/actions');
    actionActivity.items = answer?.actions ?? [];
    actionActivity.error = '';
  } catch {
    actionActivity.error = activityFailedText;
  }
}
