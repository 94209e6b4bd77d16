// What other views use of the composer.
export { startCompose, editDraft, replyTo, repliesToMany, forwardThread, type ComposeOptions } from './compose';
export { dialogTransition } from './transition';
