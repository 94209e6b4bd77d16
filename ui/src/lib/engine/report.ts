// Mail actions report their failure in the main window's error bar, and clear it on success.
import { mailState } from '$lib/mail/state.svelte';
import { EngineError, EngineStartError } from './client';

export const unreachableText = "Couldn't reach the mail engine. Try again, or restart Brisel if it keeps happening.";

/** The sentence the error bar shows for a failure. */
export function reportText(e: unknown): string {
  return e instanceof EngineError || e instanceof EngineStartError ? e.message : unreachableText;
}

/** Runs the action; never fails itself. */
export async function runReported(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
    mailState.error = '';
  } catch (e) {
    console.warn('mail action failed', e);
    mailState.error = reportText(e);
  }
}
