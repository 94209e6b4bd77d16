// Proposals carried out on this page by other means (an event created in the editor): they leave
// the review list at once, even when the engine could not be told, and cannot be approved twice.
import { SvelteSet } from 'svelte/reactivity';

export const handledProposals = new SvelteSet<string>();
