// The mail actions the list, reader, menus and keys call.
import { EngineError, engineRequest, engineSend } from '$lib/engine/client';
import { loadMailboxes, loadOpenThread, loadThreadList, refreshAll, requestThread } from '$lib/engine/loaders';
import { reportText, runReported } from '$lib/engine/report';
import { moveThread, readMarksOf, setThreadFlags, settleMovesOf } from './optimistic.svelte';
import { searchPendingMoves } from './pending.svelte';
import { preferences } from './preferences.svelte';
import { mailData, mailState, selection } from './state.svelte';
import { defaultMailboxKeyOf } from './view';

export function defaultMailboxKey(accountId: string): string {
  return defaultMailboxKeyOf(accountId, mailData.mailboxes);
}

export function selectAccount(accountId: string) {
  selection.version++;
  mailState.view = 'mail';
  mailState.accountId = accountId;
  mailState.mailboxKey = defaultMailboxKey(accountId);
  mailState.threadId = null;
  mailData.thread = null;
}

export function selectMailbox(key: string) {
  selection.version++;
  mailState.mailboxKey = key;
  mailState.threadId = null;
  mailData.thread = null;
}

export async function openThread(id: string) {
  requestThread(id);
  selection.version++;
  mailState.threadId = id;
  mailState.threadError = '';
  mailState.newMail = mailState.newMail.filter((n) => n.threadId !== id);
  const marks = readMarksOf(id);
  await runReported(async () => {
    await loadOpenThread();
    const t = mailData.thread;
    // Marked read or unread by hand while it loaded, it stays as marked.
    const markedMeanwhile = readMarksOf(id) !== marks;
    if (preferences.markRead && t && t.id === id && t.unread && !markedMeanwhile) await setThreadFlags(id, { unread: false }, false);
  });
}

export async function openConversation(id: string) {
  mailState.view = 'mail';
  const version = selection.version + 1;
  await openThread(id);
  const t = mailData.thread;
  if (selection.version !== version || mailState.threadId !== id || !t || t.id !== id) return;
  if (mailState.accountId !== 'all' && mailState.accountId !== t.accountId) {
    mailState.accountId = t.accountId;
    mailState.mailboxKey = defaultMailboxKey(t.accountId);
    mailState.query = '';
  }
}

/** Opens the first new-mail notice's conversation; every notice of it leaves the list. */
export function openFirstNewMail() {
  const first = mailState.newMail[0];
  if (!first) return;
  mailState.newMail = mailState.newMail.filter((n) => n.threadId !== first.threadId);
  if (!mailData.accounts.some((a) => a.id === first.accountId)) return;
  selectAccount(first.accountId);
  mailState.view = 'mail';
  void openThread(first.threadId);
}

export function markThread(id: string, unread: boolean) {
  return runReported(() => setThreadFlags(id, { unread }));
}

export function toggleStar(id: string) {
  const shown = mailData.list.find((t) => t.id === id) ?? (mailData.thread?.id === id ? mailData.thread : null);
  return runReported(() => setThreadFlags(id, { starred: !shown?.starred }));
}

// A move that takes the open conversation out of the list opens the one below it.
const openNext = (id: string) => void openThread(id);
export const archiveThread = (id: string) => runReported(() => moveThread(id, 'archive', openNext));
export const trashThread = (id: string) => runReported(() => moveThread(id, 'trash', openNext));
export const restoreThread = (id: string) => runReported(() => moveThread(id, 'inbox', openNext));

export function markAllRead(accountId = mailState.accountId, key = mailState.mailboxKey) {
  return runReported(async () => {
    await engineSend('/read-all', 'POST', { account: accountId, key });
    await loadMailboxes();
  });
}

export function removeAccount(accountId: string) {
  return runReported(async () => {
    mailState.newMail = mailState.newMail.filter((n) => n.accountId !== accountId);
    await settleMovesOf(accountId);
    await engineRequest(`/accounts/${encodeURIComponent(accountId)}`, { method: 'DELETE' });
    if (mailState.accountId === accountId) selectAccount('all');
    else if (mailData.thread?.accountId === accountId) {
      mailState.threadId = null;
      mailData.thread = null;
    }
    await refreshAll();
  });
}

export function syncAccount(accountId: string) {
  return runReported(async () => {
    await engineRequest(`/accounts/${encodeURIComponent(accountId)}/sync`, { method: 'POST' });
    await refreshAll();
  });
}

export function reloadList() {
  // A search asks, beside its list, whether it finds the conversations moved into the view whose
  // move the engine has not had yet; the list's answer then shows them with its own rows.
  searchPendingMoves();
  return runReported(loadThreadList);
}

export const missingAttachmentText = "Brisel doesn't have this attachment's content.";

/** Saves an attachment and shows it; gives the name it was saved under, or null when it was not. */
export async function openMessageAttachment(messageId: string, index: number): Promise<string | null> {
  let savedAs: string | null = null;
  await runReported(
    async () => {
      const answer = await engineRequest<{ savedAs?: unknown } | undefined>(
        `/messages/${encodeURIComponent(messageId)}/attachments/${index}/open`,
        { method: 'POST' },
      );
      savedAs = typeof answer?.savedAs === 'string' ? answer.savedAs : null;
    },
    'action',
    attachmentFailureText,
  );
  return savedAs;
}

/**
 * What a failed attachment save tells: the engine's own sentence (where and why, with what to
 * do), or its reason; only a failure to reach the engine blames the engine.
 */
export function attachmentFailureText(e: unknown): string {
  if (!(e instanceof EngineError)) return reportText(e);
  if (e.status === 404) return missingAttachmentText;
  if (e.status === 400) return e.message;
  return `Brisel couldn't save the attachment (${e.message}). Choose another Downloads folder in your desktop's settings, or try again.`;
}
