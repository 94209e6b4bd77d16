// Hand-over from mail into the tasks view: a task to propose in the editor, or a conversation
// whose reply reminders to show. The tasks view takes and clears them when it is created.
import { shownText } from '$lib/mail/headers';
import { mailState } from '$lib/mail/state.svelte';
import { cutToBytes } from './text';

export type PlannerSeed = { title: string; threadId: string };

export const plannerSeeds = $state<{ taskSeed: PlannerSeed | null; followUpSeed: PlannerSeed | null }>({
  taskSeed: null,
  followUpSeed: null,
});

// A title taken from mail is a stranger's text the user keeps: it reads as it is shown.
const keptTitle = (title: string) => shownText(title).trim();

/** Opens the task editor in the tasks view with a title taken from mail (cut to what the engine accepts). */
export function createTaskFrom(title: string, threadId: string) {
  plannerSeeds.taskSeed = { title: cutToBytes(keptTitle(title)) || 'Follow up', threadId };
  mailState.view = 'tasks';
}

/** Opens the Waiting filter of the tasks view limited to one conversation. */
export function waitForReplyOn(title: string, threadId: string) {
  plannerSeeds.followUpSeed = { title: keptTitle(title) || 'Follow up', threadId };
  mailState.view = 'tasks';
}
