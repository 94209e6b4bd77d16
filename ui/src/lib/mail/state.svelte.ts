// What the engine reported and what the user has chosen; one instance for the main page.
import type { Account, Attachment, Draft, Mailbox, NewMail, Thread, ThreadSummary } from './types';

export const mailData = $state<{
  accounts: Account[];
  mailboxes: Mailbox[];
  list: ThreadSummary[];
  /** False until the first list request has settled: the list then shows a loading state. */
  listSettled: boolean;
  thread: Thread | null;
}>({ accounts: [], mailboxes: [], list: [], listSettled: false, thread: null });

export const mailState = $state<{
  view: 'mail' | 'calendar' | 'tasks' | 'assistant';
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
