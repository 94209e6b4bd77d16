// Hand-over from mail into the tasks view: a task to propose in the editor, or a conversation
// whose reply reminders to show. The tasks view takes and clears them when it is created.
import { mailState } from '$lib/mail/state.svelte';
import { cutToBytes } from './text';

export type PlannerSeed = { title: string; threadId: string };

export const plannerSeeds = $state<{ taskSeed: PlannerSeed | null; followUpSeed: PlannerSeed | null }>({
  taskSeed: null,
  followUpSeed: null,
});

/** Opens the task editor in the tasks view with a title taken from mail (cut to what the engine accepts). */
export function createTaskFrom(title: string, threadId: string) {
  plannerSeeds.taskSeed = { title: cutToBytes(title.trim()) || 'Follow up', threadId };
  mailState.view = 'tasks';
}

/** Opens the Waiting filter of the tasks view limited to one conversation. */
export function waitForReplyOn(title: string, threadId: string) {
  plannerSeeds.followUpSeed = { title: title.trim() || 'Follow up', threadId };
  mailState.view = 'tasks';
}
