// Opening what an answer names: an email in the mail view, else the calendar or the tasks.
import { openConversation } from '$lib/mail/actions';
import { mailState } from '$lib/mail/state.svelte';
import type { Source } from './types';

export function openSource(s: Source) {
  const kind = (s.kind ?? '').toLowerCase();
  const threadId = s.threadId || (/thread|email|message/.test(kind) ? s.id : '');
  if (threadId) {
    void openConversation(threadId);
    return;
  }
  mailState.view = /event|calendar/.test(kind) ? 'calendar' : 'tasks';
}

export function mailCoverageLine(m: { indexedThreads: number; matchedThreads: number; includedThreads: number; truncated: boolean }, extra: string, leftOut: string) {
  return `Searched ${m.indexedThreads} locally synced conversations; ${m.matchedThreads} matched and ${m.includedThreads} search matches were shared${extra}${m.truncated ? leftOut : ''}.`;
}
