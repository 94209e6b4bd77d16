// The engine searches conversations where it holds them. A move still inside its undo time has not
// reached it, so a conversation moved into a searched view is missing from the engine's answer.
// Whether it matches the search text is asked of the engine where the conversation still is.
import { engineArray } from '$lib/engine/client';
import { listPath } from '$lib/engine/startList';
import type { Mailbox, ThreadSummary } from './types';

/**
 * Whether the engine's search for `query` finds conversation `held`, whose mailbox ids say where
 * the engine holds it now. The answer is read only until the conversation is in it.
 */
export async function searchFinds(held: ThreadSummary, query: string, mailboxes: Mailbox[]): Promise<boolean> {
  // Any of its mailboxes will do but a starred one, which lists conversations by their flag.
  const box = held.mailboxIds.find((id) => mailboxes.find((m) => m.id === id)?.role !== 'starred');
  if (box === undefined) return false;
  const stop = new AbortController();
  let found = false;
  try {
    await engineArray<ThreadSummary>(
      listPath(held.accountId, box, query),
      (items) => {
        if (found || !items.some((t) => t.id === held.id)) return;
        found = true;
        stop.abort();
      },
      { signal: stop.signal },
    );
  } catch (e) {
    if (!found) throw e;
  }
  return found;
}
