// Opening the assistant on a conversation from elsewhere (the reader, the new-mail card, the
// reply reminders): the conversation is opened first so "this email" means it.
import { openConversation } from '$lib/mail/actions';
import { mailData, mailState } from '$lib/mail/state.svelte';
import { assistantState } from './state.svelte';
import type { AssistantMode } from './types';

export const maxThreadIdLength = 2048;

export async function openAssistantFor(threadId: string, mode: AssistantMode = 'reply'): Promise<void> {
  if (!threadId || threadId.length > maxThreadIdLength) return;
  await openConversation(threadId);
  if (mailState.view !== 'mail' || mailState.threadId !== threadId || mailData.thread?.id !== threadId) return;
  assistantState.requestedMode = mode;
  mailState.view = 'assistant';
}
