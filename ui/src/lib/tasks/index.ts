// What other parts of the page use of tasks.
export { default as TaskEditor } from './TaskEditor.svelte';
export { default as TasksView } from './TasksView.svelte';
export { default as LinearSettings } from './LinearSettings.svelte';
export { createTaskFrom, plannerSeeds, waitForReplyOn } from './seeds.svelte';
export { openTaskSource } from './source';
export { announceTasks } from './requests';
export { cutToBytes, utf8Bytes } from './text';
export type { Task, TaskForm } from './types';
