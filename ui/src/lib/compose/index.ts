// What other views use of the composer.
export { startCompose, editDraft, replyTo, repliesToMany, rowRepliesToMany, forwardThread, type ComposeOptions } from './compose';
export { dialogTransition } from './transition';
