// Fills the mail stores from the engine. Each kind of load keeps only its newest answer.
import { mailData, mailState } from '$lib/mail/state.svelte';
import type { Account, Mailbox, Thread, ThreadSummary } from '$lib/mail/types';
import { Sequence } from '$lib/mail/undo';
import { defaultMailboxKeyOf } from '$lib/mail/view';
import { applyPendingMoves, flagAnswersNow, flagQueues, pendingMoves, reconcileFlags } from '$lib/mail/pending.svelte';
import { handleNewMail, updateLauncherCount } from '$lib/mail/newMail';
import { EngineError, engineArray, engineRequest } from './client';
import { eventLoop } from './events';
import { type ReportedBy, reportText, runReported, showFailure } from './report';
import { listPath } from './startList';
import { frameShown } from '$lib/layout/afterFrame';

const accountLoads = new Sequence();
const mailboxLoads = new Sequence();
const listLoads = new Sequence();

/** Drops every thread list requested before now (a move was taken back). */
export function dropEarlierLists() {
  listLoads.advance();
}

// The list stops saying it is loading once both it and the accounts are known: an empty list
// means "No accounts yet" or "No messages" depending on the accounts.
let listKnown = false;
let accountsKnown = false;
function settleList() {
  if (listKnown && accountsKnown) mailData.listSettled = true;
}

// The engine registers the event stream before it answers it, and from then on reports every
// change to the page. A read sent before the stream's first answer may have missed a change made
// between the read and the registration: whatever such a read put up is read again once the
// stream is up, and only that (a start's screenful, replaced by a whole list asked for later,
// needs nothing). A stream that comes back after being up may have missed any change while it
// was away: that refreshes everything.
let streamAnswered = false;
let streamSettled = () => {};
// Until the stream's first connection is answered or has ended: the whole list, megabytes for a
// large inbox, waits for it so that it is never a read that has to be taken again.
let streamPending: Promise<void> | null = null;
const readAgain = new Set<() => Promise<unknown>>();
const earlyThreads = new WeakSet<Promise<Thread>>();
// Where the answered flag changes stood when each conversation read was sent (`flagAnswersNow`).
const threadSentAt = new WeakMap<Promise<Thread>, number>();

/** Whether a read sent now may miss a change the event stream does not report. */
const early = () => !streamAnswered;

/** An answer is now shown: if its read was sent early, `reload` reads it again once the stream is up. */
function kept(sentEarly: boolean, reload: () => Promise<unknown>) {
  if (!sentEarly) return;
  if (streamAnswered) readAgainNow(reload);
  else readAgain.add(reload);
}

const mailChanged = () => window.dispatchEvent(new CustomEvent('brisel:mail-changed'));

// Reads under way again. What follows mail changes for itself is told once the last of them is
// in, as after any refresh: told before, it would look at what the reads are about to replace.
let rereading = 0;

function readAgainNow(reload: () => Promise<unknown>) {
  rereading++;
  void readQuietly(reload).finally(() => {
    if (--rereading === 0) mailChanged();
  });
}

// A failure is reported; a success leaves the error bar as it is: what failed before, and is
// not read here, still stands.
function readQuietly(reload: () => Promise<unknown>): Promise<void> {
  return reload().then(
    () => {},
    (e: unknown) => {
      console.warn('reading again failed', e);
      showFailure(reportText(e), 'refresh');
    },
  );
}

export async function loadAccounts() {
  const n = accountLoads.next();
  const sentEarly = early();
  try {
    const accounts = await engineRequest<Account[]>('/accounts');
    if (accountLoads.isCurrent(n)) {
      mailData.accounts = accounts;
      kept(sentEarly, loadAccounts);
    }
  } finally {
    accountsKnown = true;
    settleList();
  }
}

/** The folders, then the list (unless `withList` is false) and the open conversation. */
export async function loadMailboxes(withList = true) {
  const n = mailboxLoads.next();
  const sentEarly = early();
  const boxes = await engineRequest<Mailbox[]>('/mailboxes');
  if (!mailboxLoads.isCurrent(n)) return;
  mailData.mailboxes = boxes;
  kept(sentEarly, mailboxesAgain);
  if (
    mailState.accountId !== 'all' &&
    mailState.mailboxKey !== 'unread' &&
    !boxes.some((m) => m.id === mailState.mailboxKey)
  ) {
    mailState.mailboxKey = defaultMailboxKeyOf(mailState.accountId, boxes);
  }
  const outcomes = await Promise.allSettled([withList ? loadThreadList() : undefined, loadOpenThread()]);
  updateLauncherCount();
  for (const o of outcomes) if (o.status === 'rejected') throw o.reason;
}

const mailboxesAgain = () => loadMailboxes(false);

// The view whose list was last taken in whole. Reloading it keeps that list up until the new
// answer is complete; another view first asks for a screenful and shows it while the whole list
// is on its way.
let wholeView: string | null = null;
// The first rows shown by load `load` in place of `before` while its whole list is on its way:
// they are never left up as the whole list when that load does not complete.
let partial: { load: number; before: ThreadSummary[] } | null = null;
// Enough rows to fill a tall window with the list's margin of rows on either side: a few
// kilobytes, where the whole list of a large inbox runs to megabytes, which the desktop
// program's web view takes in on the page's thread, holding up the first rows' frame.
export const screenful = 50;

/** Shows `list`, read as the engine stood at `sentAt` (`flagAnswersNow`). */
function showList(list: ThreadSummary[], complete: boolean, sentAt: number) {
  const shown = applyPendingMoves(list, complete);
  mailData.list = shown;
  // Only conversations with flag changes under way need reconciling: they are found by id in
  // the plain answer, so the tens of thousands of others are never touched. Reconciling may
  // drop rows, so the rows are picked out first.
  if (flagQueues.size === 0) return;
  const at = new Map(shown.map((t, i) => [t.id, i]));
  const rows = [...flagQueues.keys()].flatMap((id) => {
    const i = at.get(id);
    return i === undefined ? [] : [shown[i]];
  });
  for (const t of rows) reconcileFlags(t, sentAt);
}

/**
 * Puts back the list shown before the first rows of a load that did not complete: those of
 * load `n`, or of any load when `n` is the newest.
 */
function takeBackPartial(n: number) {
  if (!partial || (partial.load !== n && !listLoads.isCurrent(n))) return;
  // A newer load of another view puts up rows of its own: the list from before, put back in the
  // meantime, would show for a moment (the whole folder between two answers to a search typed).
  if (!listLoads.isCurrent(n) && viewNow() !== wholeView) return;
  mailData.list = partial.before;
  partial = null;
}

/**
 * Asks for the first screenful of the view's list. Fewer rows are the whole list, answered as
 * such. A full screenful is shown, and on screen, before this resolves with null: the whole
 * list, megabytes for a large inbox, is asked for only then, so it never arrives while they are
 * drawn. It replaces them whatever changed in between: it is a list of its own, never joined to
 * them, so no row is lost or doubled.
 */
async function firstRows(path: string, n: number, sentAt: number): Promise<ThreadSummary[] | null> {
  const head = await engineRequest<ThreadSummary[]>(`${path}&limit=${screenful}`);
  if (head.length < screenful) return head;
  if (!listLoads.isCurrent(n)) return null;
  // What was shown before any first rows stays what a failure puts back.
  partial = { load: n, before: partial?.before ?? mailData.list };
  showList(head, false, sentAt);
  await frameShown();
  return null;
}

const viewNow = () => `${mailState.accountId}\u0000${mailState.mailboxKey}\u0000${mailState.query}`;

export async function loadThreadList() {
  const n = listLoads.next();
  if (mailState.mailboxKey === '') {
    partial = null;
    wholeView = null;
    mailData.list = [];
    listKnown = true;
    settleList();
    return;
  }
  const view = viewNow();
  const path = listPath(mailState.accountId, mailState.mailboxKey, mailState.query);
  const list: ThreadSummary[] = [];
  const stop = new AbortController();
  let superseded = false;
  let sentEarly = early();
  let sentAt = 0;
  try {
    if (view !== wholeView) {
      // A view with fewer rows than a screenful is whole in its first answer.
      const headSentAt = flagAnswersNow();
      const head = await firstRows(path, n, headSentAt);
      if (head) {
        if (listLoads.isCurrent(n)) finishList(view, head, sentEarly, headSentAt);
        return;
      }
      if (!listLoads.isCurrent(n)) {
        takeBackPartial(n);
        return;
      }
    }
    if (streamPending) {
      await streamPending;
      if (!listLoads.isCurrent(n)) {
        takeBackPartial(n);
        return;
      }
    }
    sentEarly = early();
    sentAt = flagAnswersNow();
    await engineArray<ThreadSummary>(
      path,
      (items) => {
        if (!listLoads.isCurrent(n)) {
          // A newer list is on its way: the rest of this answer would only hold it up.
          superseded = true;
          stop.abort();
          return;
        }
        for (const t of items) list.push(t);
      },
      { signal: stop.signal },
    );
  } catch (e) {
    takeBackPartial(n);
    if (superseded) return;
    throw e;
  } finally {
    // A failed first list is reported by the error bar; the list then stops saying it is loading.
    if (listLoads.isCurrent(n)) {
      listKnown = true;
      settleList();
    }
  }
  if (!listLoads.isCurrent(n)) {
    takeBackPartial(n);
    return;
  }
  finishList(view, list, sentEarly, sentAt);
}

// The whole list replaces any first rows shown, of this load or of an older one.
function finishList(view: string, list: ThreadSummary[], sentEarly: boolean, sentAt: number) {
  partial = null;
  wholeView = view;
  showList(list, true, sentAt);
  kept(sentEarly, loadThreadList);
}

export const slowThreadText = 'This email is taking too long to load. Try again.';
const threadTimeoutMs = 15_000;
const inFlight = new Map<string, Promise<Thread>>();

/**
 * The thread `id`. When `known` holds its messages, the engine is asked to leave them out if they
 * are still the same: a flag or folder change, our own included, then costs a small answer instead
 * of the whole conversation again (whose HTML can be hundreds of kilobytes).
 */
function fetchThread(id: string, known: Thread | null): Promise<Thread> {
  const tag = known?.id === id ? known.messagesTag : undefined;
  const path = `/threads/${encodeURIComponent(id)}?inlineImages=false` + (tag ? `&messagesTag=${encodeURIComponent(tag)}` : '');
  const existing = inFlight.get(path);
  if (existing) return existing;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), threadTimeoutMs);
  const sentEarly = early();
  const request = engineRequest<Thread>(path, { signal: abort.signal })
    .then((answer) => {
      if (answer.messages !== undefined) return answer;
      // Left out when they are still the ones the tag named, or when there are none.
      if (known && tag && answer.messagesTag === tag) return { ...answer, messages: known.messages };
      return { ...answer, messages: [] };
    })
    .finally(() => {
      clearTimeout(timer);
      if (inFlight.get(path) === request) inFlight.delete(path);
    });
  inFlight.set(path, request);
  threadSentAt.set(request, flagAnswersNow());
  if (sentEarly) earlyThreads.add(request);
  return request;
}

/**
 * Asks the engine for the conversation `id` at once, before the page changes to show it: the engine
 * answers while the page draws the change. `loadOpenThread` takes that answer when it comes.
 */
export function requestThread(id: string) {
  // A failure is `loadOpenThread`'s to report.
  fetchThread(id, mailData.thread).catch(() => {});
}

export async function loadOpenThread() {
  const id = mailState.threadId;
  let result: Thread | null = null;
  let sentEarly = false;
  let sentAt = flagAnswersNow();
  if (id !== null) {
    if (mailData.thread?.id !== id) mailState.threadLoading = true;
    mailState.threadError = '';
    try {
      const request = fetchThread(id, mailData.thread);
      sentEarly = earlyThreads.has(request);
      sentAt = threadSentAt.get(request) ?? sentAt;
      result = await request;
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
  if (mailData.thread) reconcileFlags(mailData.thread, sentAt);
  else mailState.threadId = null;
  kept(sentEarly, loadOpenThread);
}

export async function refreshAll() {
  await loadAccounts();
  await loadMailboxes();
  mailChanged();
}

let refreshing = false;
let runAgain = false;

/**
 * Runs `first`, then one more full refresh for all requests that came meanwhile, each after a
 * pause; `firstDone` is called once `first` has run (and been reported, as `firstBy`).
 */
async function refreshInTurn(first: () => Promise<void>, firstBy: ReportedBy, firstDone = () => {}) {
  refreshing = true;
  try {
    let action = first;
    let by = firstBy;
    do {
      runAgain = false;
      await runReported(action, by);
      if (action === first) firstDone();
      action = refreshAll;
      by = 'refresh';
      await new Promise((resolve) => setTimeout(resolve, 1_000));
    } while (runAgain);
  } finally {
    refreshing = false;
    firstDone();
  }
}

/** Full refreshes strictly one at a time; requests during a run and its pause fold into one more. */
export async function requestRefresh() {
  if (refreshing) {
    runAgain = true;
    return;
  }
  await refreshInTurn(refreshAll, 'refresh');
}

let accountRefresh: ReturnType<typeof setTimeout> | null = null;

export function scheduleAccountRefresh() {
  if (accountRefresh !== null) return;
  accountRefresh = setTimeout(() => {
    accountRefresh = null;
    void runReported(loadAccounts, 'refresh');
  }, 400);
}

let startsUnderWay = 0;
let streamStarting = false;

/** A connection of the event stream is answered. */
function streamConnected() {
  // The other views read what they show for themselves, whenever they like: they read it again.
  window.dispatchEvent(new CustomEvent('brisel:tools-changed'));
  if (streamAnswered) {
    void requestRefresh();
    return;
  }
  streamAnswered = true;
  streamSettled();
  const reloads = [...readAgain];
  readAgain.clear();
  for (const reload of reloads) readAgainNow(reload);
  // What follows mail changes for itself is told once the reads again are in, else once a start
  // under way is done, or now.
  if (reloads.length === 0 && startsUnderWay === 0) mailChanged();
}

/** Starts the event stream (once per page) and runs one reported full refresh. */
export function startMail(): Promise<void> {
  if (!streamStarting) {
    streamStarting = true;
    streamPending = new Promise((resolve) => {
      streamSettled = () => {
        streamPending = null;
        resolve();
      };
    });
  }
  void eventLoop({
    change: () => void requestRefresh(),
    mail: handleNewMail,
    progress: scheduleAccountRefresh,
    tools: () => {
      void requestRefresh();
      window.dispatchEvent(new CustomEvent('brisel:tools-changed'));
    },
    connected: streamConnected,
    closed: () => streamSettled(),
  });
  if (refreshing) return runReported(startRefresh);
  // A change the event stream reports meanwhile waits its turn after this one instead of running
  // beside it, where its list would replace this one's before it is shown.
  return new Promise((resolve) => void refreshInTurn(startRefresh, 'action', resolve));
}

// The list of the view already chosen needs neither the accounts nor the folders first, so it is
// asked for beside them instead of after them (at start the view is the unified inbox; should the
// folders show the chosen one gone, choosing another reloads the list).
async function startRefresh() {
  startsUnderWay++;
  try {
    const folders = (async () => {
      await loadAccounts();
      await loadMailboxes(false);
    })();
    const outcomes = await Promise.allSettled([loadThreadList(), folders]);
    mailChanged();
    for (const o of outcomes) if (o.status === 'rejected') throw o.reason;
  } finally {
    startsUnderWay--;
  }
}
