// The reader's requests to the engine.
import { engineRequest } from '$lib/engine/client';

/** A message's HTML with its "cid:" pictures resolved by the engine. */
export function inlineImages(messageId: string, signal: AbortSignal): Promise<{ html: string }> {
  return engineRequest<{ html: string }>(`/messages/${encodeURIComponent(messageId)}/inline-images`, { signal });
}
