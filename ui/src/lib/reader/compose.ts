// How the reader and the menus ask for the composer. The composer listens for "brisel:compose"
// and reads the draft from the mail state; until it exists nothing else happens.
import { mailState } from '$lib/mail/state.svelte';
import type { ThreadSummary } from '$lib/mail/types';

export type ComposeRequest =
  | { kind: 'new'; accountId: string; to: string; cc: string; subject: string; body: string }
  | { kind: 'reply'; threadId: string; all: boolean }
  | { kind: 'forward'; threadId: string };

function request(detail: ComposeRequest) {
  window.dispatchEvent(new CustomEvent('brisel:compose', { detail }));
}

export function startCompose(fields: { accountId?: string; to?: string; cc?: string; subject?: string; body?: string } = {}) {
  const draft = {
    accountId: fields.accountId ?? (mailState.accountId === 'all' ? '' : mailState.accountId),
    to: fields.to ?? '',
    cc: fields.cc ?? '',
    subject: fields.subject ?? '',
    body: fields.body ?? '',
  };
  mailState.draft = draft;
  mailState.composing = true;
  mailState.composeKey++;
  request({ kind: 'new', ...draft });
}

export function replyTo(t: ThreadSummary, all: boolean) {
  request({ kind: 'reply', threadId: t.id, all });
}

export function forwardThread(t: ThreadSummary) {
  request({ kind: 'forward', threadId: t.id });
}
