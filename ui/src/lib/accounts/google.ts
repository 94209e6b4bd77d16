// Google sign-in in the user's browser: the engine runs the OAuth flow with its own loopback
// callback; the page opens Google's page, polls the flow and cancels it when it is left.
import { EngineError, engineRequest, engineSend } from '$lib/engine/client';
import { openOutside } from '$lib/shell/desktop';

export const googleHosts = ['accounts.google.com'];
export const unavailableText = 'Google sign-in is unavailable in this build. Contact the app publisher for an updated app.';
export const configFailedText = 'Could not load Google sign-in. Try reopening the app.';
export const invalidAddressText = 'Invalid Google sign-in address.';
export const notCompletedText = 'Google sign-in could not be completed.';
export const canceledText = 'Google sign-in was canceled or timed out.';

/** A failure whose message is the sentence to show. */
export class SignInError extends Error {}

type FlowState = { state: 'pending' | 'connected' | 'error'; error?: string; accountId?: string };

export async function googleConfigured(): Promise<boolean> {
  const answer = await engineRequest<{ configured: boolean }>('/oauth/google/config');
  return answer?.configured === true;
}

/** Ends a flow at the engine; a flow already gone is fine. */
export function cancelGoogleFlow(id: string): Promise<void> {
  return engineRequest(`/oauth/google/${encodeURIComponent(id)}`, { method: 'DELETE' }).then(
    () => {},
    () => {},
  );
}

export type GoogleRun = {
  /** Whether the page still waits for this flow. */
  alive: () => boolean;
  /** Told the flow's id as soon as the engine made it, and '' once it is over. */
  track: (id: string) => void;
  /** The mail or calendar grant to ask for. */
  body?: object;
  /** The sentence for a failure that brings none of its own. */
  fallback?: string;
};

/**
 * Runs one sign-in: start, open Google's page, poll every second. Resolves with the flow's
 * account id when connected, or fails with the sentence to show; a failed flow is cancelled.
 */
export async function runGoogleSignIn(run: GoogleRun): Promise<string | undefined> {
  let id = '';
  try {
    const started = await engineSend<{ id: string; authorizationUrl: string }>('/oauth/google/start', 'POST', run.body ?? {});
    id = started.id;
    run.track(id);
    if (!(await openOutside(started.authorizationUrl, googleHosts))) throw new SignInError(invalidAddressText);
    while (run.alive()) {
      let answer: FlowState;
      try {
        answer = await engineRequest<FlowState>(`/oauth/google/${encodeURIComponent(id)}`);
      } catch (e) {
        // A newer sign-in (here or for the calendar) replaced this one; the engine forgot it.
        if (e instanceof EngineError && e.status === 404) {
          id = '';
          throw new SignInError(canceledText);
        }
        throw e;
      }
      if (answer.state === 'connected') {
        id = '';
        return answer.accountId;
      }
      if (answer.state === 'error') {
        id = '';
        throw new SignInError(answer.error || run.fallback || notCompletedText);
      }
      await new Promise((r) => setTimeout(r, 1_000));
    }
    return undefined;
  } catch (e) {
    if (id) await cancelGoogleFlow(id);
    id = '';
    if (e instanceof SignInError) throw e;
    if (e instanceof EngineError && e.message) throw new SignInError(e.message);
    console.warn('google sign-in', e);
    throw new SignInError(run.fallback ?? notCompletedText);
  } finally {
    run.track(id);
  }
}
