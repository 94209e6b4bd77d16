// Proposals carried out on this page by other means (an event created in the editor): they are
// done, so they leave the review list and cannot be approved a second time.
import { SvelteSet } from 'svelte/reactivity';

export const handledProposals = new SvelteSet<string>();
