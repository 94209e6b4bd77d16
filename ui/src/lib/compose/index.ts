// What other views use of the composer.
export { startCompose, editDraft, replyTo, forwardThread, reopenKeptComposition, type ComposeOptions } from './compose';
export { dialogTransition } from './transition';
