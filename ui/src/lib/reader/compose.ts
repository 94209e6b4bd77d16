// How the reader, the list and the menus open the composer: by conversation.
import type { Message, ThreadSummary } from '$lib/mail/types';
import { editDraft as editSaved, forwardThread as forwardById, replyTo as replyById, repliesToMany, startCompose } from '$lib/compose';

export { repliesToMany, startCompose };

export function replyTo(t: ThreadSummary, all: boolean) {
  return replyById(t.id, all);
}

export function forwardThread(t: ThreadSummary) {
  return forwardById(t.id);
}

export function editDraft(m: Message) {
  return editSaved(m);
}
