// What the engine reported and what the user has chosen; one instance for the main page.
import type { Account, Attachment, Draft, Mailbox, NewMail, PageView, Scope, Thread, ThreadSummary } from './types';

class MailData {
  accounts = $state<Account[]>([]);
  mailboxes = $state<Mailbox[]>([]);
  /**
   * The conversations shown, as plain records: tens of thousands of them made deeply reactive
   * cost more than the list itself. A change replaces the array, and a changed conversation is
   * replaced by a new record, never edited in place.
   */
  list = $state.raw<ThreadSummary[]>([]);
  /** False until the first list request has settled: the list then shows a loading state. */
  listSettled = $state(false);
  thread = $state<Thread | null>(null);
}

export const mailData = new MailData();

export const mailState = $state<{
  view: PageView;
  accountId: string;
  mailboxKey: string;
  threadId: string | null;
  threadLoading: boolean;
  threadError: string;
  query: string;
  composing: boolean;
  draft: Draft;
  composeError: string;
  composeKey: number;
  forwarding: Attachment[];
  newMail: NewMail[];
  addingAccount: boolean;
  settingsOpen: boolean;
  error: string;
  removingAccount: string | null;
}>({
  view: 'mail',
  accountId: 'all',
  mailboxKey: 'inbox',
  threadId: null,
  threadLoading: false,
  threadError: '',
  query: '',
  composing: false,
  draft: { accountId: '', to: '', cc: '', subject: '', body: '' },
  composeError: '',
  composeKey: 0,
  forwarding: [],
  newMail: [],
  addingAccount: false,
  settingsOpen: false,
  error: '',
  removingAccount: null,
});

export const undoStatus = $state<{ canUndo: boolean; label: string; expiresAt: number | null }>({
  canUndo: false,
  label: '',
  expiresAt: null,
});

/** Raised by every explicit selection, so automatic reopening never overrides the user's choice. */
export const selection = { version: 0 };

/** The list the user is looking at: what a pending move or an undo compares its own with. */
export function currentScope(): Scope {
  return { view: mailState.view, accountId: mailState.accountId, mailboxKey: mailState.mailboxKey, query: mailState.query };
}
