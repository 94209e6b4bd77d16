// Mail actions report their failure in the main window's error bar, and clear it on success.
import { mailState } from '$lib/mail/state.svelte';
import { EngineError, EngineStartError } from './client';

export const unreachableText = "Couldn't reach the mail engine. Try again, or restart Brisel if it keeps happening.";

/**
 * Who a report comes from: something the user did, or a refresh the page makes on its own (for
 * an event of the engine's, new mail among them).
 */
export type ReportedBy = 'action' | 'refresh';

// A refresh that succeeds clears only what a refresh reported: on a busy account mail arrives
// every few seconds, and the sentence of a failed action must stand until the user has read it
// and done something else. Nor does a success clear a failure reported while it was under way:
// that failure is newer news than the success.
let shownByRefresh = false;
let failuresShown = 0;

/** The sentence the error bar shows for a failure. */
export function reportText(e: unknown): string {
  return e instanceof EngineError || e instanceof EngineStartError ? e.message : unreachableText;
}

export function showFailure(text: string, by: ReportedBy = 'action') {
  mailState.error = text;
  shownByRefresh = by === 'refresh';
  failuresShown++;
}

/**
 * Runs the action; never fails itself. `textOf` gives the sentence for its failure when the
 * action has better words than the engine's reason alone.
 */
export async function runReported(
  action: () => Promise<unknown>,
  by: ReportedBy = 'action',
  textOf: (e: unknown) => string = reportText,
): Promise<void> {
  const failuresBefore = failuresShown;
  try {
    await action();
    if (failuresShown !== failuresBefore || (by === 'refresh' && !shownByRefresh)) return;
    mailState.error = '';
    shownByRefresh = false;
  } catch (e) {
    console.warn('mail action failed', e);
    showFailure(textOf(e), by);
  }
}
