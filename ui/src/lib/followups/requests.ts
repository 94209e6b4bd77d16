// The reply-reminder routes of the engine.
import { engineRequest, engineSend } from '$lib/engine/client';

export type FollowUp = {
  id: string;
  threadId: string;
  title: string;
  dueAt: string;
  baselineMessageId: string;
  baselineDate: string;
  state: 'waiting' | 'replied' | 'dismissed' | string;
  notifiedAt: string;
  createdAt: string;
  updatedAt: string;
  repliedMessageId?: string;
};

export const listFollowUps = () => engineRequest<FollowUp[]>('/followups');

export const createFollowUp = (threadId: string, title: string, dueAt: string) =>
  engineSend<FollowUp>('/followups', 'POST', { threadId, title: title.trim(), dueAt });

export const changeFollowUp = (id: string, change: { dueAt?: string; state?: string }) =>
  engineSend<FollowUp>(`/followups/${encodeURIComponent(id)}`, 'PUT', change);

export const removeFollowUp = (id: string) => engineRequest(`/followups/${encodeURIComponent(id)}`, { method: 'DELETE' });

/** Marks the due reminders notified and hands them out, each one once. */
export async function claimDueReminders(): Promise<FollowUp[]> {
  const answer = await engineRequest<{ due?: FollowUp[] }>('/followups/due', { method: 'POST' });
  return Array.isArray(answer?.due) ? answer.due : [];
}

export function announceFollowUps() {
  window.dispatchEvent(new CustomEvent('brisel:followups-updated'));
}
