// Fills the mail stores from the engine. Each kind of load keeps only its newest answer.
import { mailData, mailState } from '$lib/mail/state.svelte';
import type { Account, Mailbox, Thread, ThreadSummary } from '$lib/mail/types';
import { Sequence } from '$lib/mail/undo';
import { defaultMailboxKeyOf } from '$lib/mail/view';
import { applyPendingMoves, flagQueues, pendingMoves, reconcileFlags } from '$lib/mail/optimistic.svelte';
import { handleNewMail, updateDockBadge } from '$lib/mail/newMail';
import { EngineError, engineRequest } from './client';
import { eventLoop } from './events';
import { runReported } from './report';

const accountLoads = new Sequence();
const mailboxLoads = new Sequence();
const listLoads = new Sequence();

/** Drops every thread list requested before now (a move was taken back). */
export function dropEarlierLists() {
  listLoads.advance();
}

export async function loadAccounts() {
  const n = accountLoads.next();
  const accounts = await engineRequest<Account[]>('/accounts');
  if (accountLoads.isCurrent(n)) mailData.accounts = accounts;
}

export async function loadMailboxes() {
  const n = mailboxLoads.next();
  const boxes = await engineRequest<Mailbox[]>('/mailboxes');
  if (!mailboxLoads.isCurrent(n)) return;
  mailData.mailboxes = boxes;
  if (
    mailState.accountId !== 'all' &&
    mailState.mailboxKey !== 'unread' &&
    !boxes.some((m) => m.id === mailState.mailboxKey)
  ) {
    mailState.mailboxKey = defaultMailboxKeyOf(mailState.accountId, boxes);
  }
  const outcomes = await Promise.allSettled([loadThreadList(), loadOpenThread()]);
  updateDockBadge();
  for (const o of outcomes) if (o.status === 'rejected') throw o.reason;
}

export async function loadThreadList() {
  const n = listLoads.next();
  if (mailState.mailboxKey === '') {
    mailData.list = [];
    mailData.listSettled = true;
    return;
  }
  const query = new URLSearchParams({
    account: mailState.accountId,
    key: mailState.mailboxKey,
    q: mailState.query,
  });
  let list: ThreadSummary[];
  try {
    list = await engineRequest<ThreadSummary[]>(`/threads?${query}`);
  } finally {
    // A failed first list is reported by the error bar; the list then stops saying it is loading.
    if (listLoads.isCurrent(n)) mailData.listSettled = true;
  }
  if (!listLoads.isCurrent(n)) return;
  const shown = applyPendingMoves(list);
  mailData.list = shown;
  // Only conversations with flag changes under way need reconciling: they are found by id in
  // the plain answer, so the tens of thousands of others are never touched through the page's
  // reactive state. Reconciling may drop rows, so the rows are picked out first.
  if (flagQueues.size === 0) return;
  const at = new Map(shown.map((t, i) => [t.id, i]));
  const rows = [...flagQueues.keys()].flatMap((id) => {
    const i = at.get(id);
    return i === undefined ? [] : [mailData.list[i]];
  });
  for (const t of rows) reconcileFlags(t);
}

export const slowThreadText = 'This email is taking too long to load. Try again.';
const threadTimeoutMs = 15_000;
const inFlight = new Map<string, Promise<Thread>>();

function fetchThread(id: string): Promise<Thread> {
  const existing = inFlight.get(id);
  if (existing) return existing;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), threadTimeoutMs);
  const request = engineRequest<Thread>(`/threads/${encodeURIComponent(id)}?inlineImages=false`, {
    signal: abort.signal,
  }).finally(() => {
    clearTimeout(timer);
    if (inFlight.get(id) === request) inFlight.delete(id);
  });
  inFlight.set(id, request);
  return request;
}

export async function loadOpenThread() {
  const id = mailState.threadId;
  let result: Thread | null = null;
  if (id !== null) {
    if (mailData.thread?.id !== id) mailState.threadLoading = true;
    mailState.threadError = '';
    try {
      result = await fetchThread(id);
    } catch (e) {
      if (!(e instanceof EngineError && e.status === 404)) {
        if (mailState.threadId === id) {
          mailState.threadError = e instanceof EngineError ? e.message : slowThreadText;
          mailState.threadLoading = false;
        }
        return;
      }
    }
    if (mailState.threadId === id) mailState.threadLoading = false;
  }
  if (mailState.threadId !== id) return;
  if (result) {
    const move = pendingMoves.get(result.id);
    if (move) result.mailboxIds = move.projectedMailboxIds.slice();
  }
  mailData.thread = result;
  if (mailData.thread) reconcileFlags(mailData.thread);
  else mailState.threadId = null;
}

export async function refreshAll() {
  await loadAccounts();
  await loadMailboxes();
  window.dispatchEvent(new CustomEvent('brisel:mail-changed'));
}

let refreshing = false;
let runAgain = false;

/** Full refreshes strictly one at a time; requests during a run and its pause fold into one more. */
export async function requestRefresh() {
  if (refreshing) {
    runAgain = true;
    return;
  }
  refreshing = true;
  try {
    do {
      runAgain = false;
      await runReported(refreshAll);
      await new Promise((resolve) => setTimeout(resolve, 1_000));
    } while (runAgain);
  } finally {
    refreshing = false;
  }
}

let accountRefresh: ReturnType<typeof setTimeout> | null = null;

export function scheduleAccountRefresh() {
  if (accountRefresh !== null) return;
  accountRefresh = setTimeout(() => {
    accountRefresh = null;
    void runReported(loadAccounts);
  }, 400);
}

/** Starts the event stream (once per page) and runs one reported full refresh. */
export function startMail(): Promise<void> {
  void eventLoop({
    change: () => void requestRefresh(),
    mail: handleNewMail,
    progress: scheduleAccountRefresh,
    tools: () => {
      void requestRefresh();
      window.dispatchEvent(new CustomEvent('brisel:tools-changed'));
    },
  });
  return runReported(refreshAll);
}
