// Whether the user has written in a conversation: a reply reminder starts from the latest email
// the user sent in it, so without one the engine cannot set a reminder and the panel says so
// before offering its form.
import { engineRequest } from '$lib/engine/client';
import type { Account, Thread } from '$lib/mail/types';

const plain = (email: string | undefined) => (email ?? '').trim().toLowerCase();

/** True when a message of the thread that is not a draft comes from the account's own address. */
export function userWroteIn(thread: Pick<Thread, 'accountId' | 'messages'>, accounts: Pick<Account, 'id' | 'email'>[]): boolean {
  const own = plain(accounts.find((a) => a.id === thread.accountId)?.email);
  return own !== '' && thread.messages.some((m) => !m.draft && plain(m.from?.email) === own);
}

/** Asks the engine for the conversation and the accounts; a failure is the caller's to ignore. */
export async function checkUserWroteIn(threadId: string): Promise<boolean> {
  const [thread, accounts] = await Promise.all([
    engineRequest<Thread>(`/threads/${encodeURIComponent(threadId)}?inlineImages=false`),
    engineRequest<Account[]>('/accounts'),
  ]);
  return userWroteIn(thread, Array.isArray(accounts) ? accounts : []);
}
