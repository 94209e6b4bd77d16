// How the reader and the menus ask for the composer: "brisel:compose" carries the request, and
// the composer, once it is part of the page, also finds the draft in the mail state.
import { mailState } from '$lib/mail/state.svelte';
import type { ThreadSummary } from '$lib/mail/types';
import { slots } from '$lib/layout/slots';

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
  // Without a composer an open one would only block the mail shortcuts.
  if (slots.composer) {
    mailState.draft = draft;
    mailState.composing = true;
    mailState.composeKey++;
  }
  request({ kind: 'new', ...draft });
}

export function replyTo(t: ThreadSummary, all: boolean) {
  request({ kind: 'reply', threadId: t.id, all });
}

export function forwardThread(t: ThreadSummary) {
  request({ kind: 'forward', threadId: t.id });
}
