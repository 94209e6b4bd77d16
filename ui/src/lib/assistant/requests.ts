// The engine routes behind the suggestion, review and action cards.
import { engineRequest, engineSend } from '$lib/engine/client';
import type { ActionResult, Proposal } from './types';

const proposalPath = (id: string) => `/assistant/proposals/${encodeURIComponent(id)}`;
const actionPath = (id: string) => `/ai/actions/${encodeURIComponent(id)}`;

export type ApproveBody = {
  expectedVersion?: string;
  task?: { title: string; notes: string; dueDate: string; status: string; threadId: string };
  followup?: { title: string; dueAt: string; threadId: string };
  sendInvitations?: boolean;
};

export const listProposals = () => engineRequest<{ proposals?: Proposal[] }>('/assistant/proposals');
export const approveProposal = (id: string, body: ApproveBody) =>
  engineSend<{ proposal: Proposal; result?: unknown }>(`${proposalPath(id)}/approve`, 'POST', body);
export const deferProposal = (id: string, until: string) =>
  engineSend<{ proposal: Proposal }>(`${proposalPath(id)}/defer`, 'POST', { until });
export const dismissProposal = (id: string) => engineRequest(proposalPath(id), { method: 'DELETE' });

export const confirmAction = (id: string) => engineSend<ActionResult>(`${actionPath(id)}/confirm`, 'POST', { confirm: true });
export const undoAction = (id: string) => engineSend<ActionResult>(`${actionPath(id)}/undo`, 'POST', {});
export const cancelAction = (id: string) => engineRequest(actionPath(id), { method: 'DELETE' });

/** The engine's own sentence for a failure, else the caller's. */
export function failureText(e: unknown, fallback: string): string {
  return e instanceof Error && e.message ? e.message : fallback;
}

export const settingsTabKey = 'brisel.settings.pending-tab.v1';

/** Opens Settings on its Assistant tab. */
export function openAssistantSettings(open: () => void) {
  try {
    localStorage.setItem(settingsTabKey, 'Assistant');
  } catch {
    // The dialog then opens on its usual tab.
  }
  open();
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Tomorrow at 09:00 local time, by calendar day. */
export function tomorrowMorning(now: Date = new Date()): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 9, 0, 0, 0);
}

/** An instant as the local date and time the user reads. */
export function localDateTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/** A YYYY-MM-DD day as short weekday, month and day, read at local noon so no zone moves it. */
export function shortDay(day: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  return d.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
}

/** An instant as the value of a local date-and-time field; "" when it cannot be read. */
export function localFieldTime(text: unknown): string {
  if (typeof text !== 'string') return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
