// Optimistic changes still on their way to the engine, and how they overlay what is shown: the
// per-conversation flag queues, the pending moves, and the list rows they change. The loaders lay
// them over every answer; optimistic.svelte.ts starts, sends and takes them back.
import { searchFinds } from './movedSearch';
import { mailData, mailState } from './state.svelte';
import type { Destination, Flags, Scope, Thread, ThreadSummary } from './types';
import { belongsInView, insertByDate } from './view';

type FlagState = { unread: boolean; starred: boolean };
type Shown = { unread: boolean; starred: boolean };

export type FlagQueue = {
  confirmed: FlagState;
  /** The `flagAnswers` count at the engine's last answer to a change of this conversation. */
  answeredAt: number;
  pending: { flags: Flags; undoId?: number }[];
  tail: Promise<void>;
  snapshots: Set<Shown>;
};

export type PendingMove = {
  threadId: string;
  to: Destination;
  label: string;
  expiresAt: number;
  row: ThreadSummary | null;
  index: number;
  thread: Thread | null;
  scope: Scope;
  wasOpen: boolean;
  nextId: string | null;
  selectionVersion: number;
  autoAdvanceVersion: number | null;
  projectedMailboxIds: string[];
  undoId: number;
  state: 'pending' | 'committing';
  timer: ReturnType<typeof setTimeout> | undefined;
  commit: Promise<void> | null;
};

export const flagQueues = new Map<string, FlagQueue>();

// Counts the engine's answers to flag changes. A read sent before a change was answered may have
// been served before the change was made: its flags for that conversation are older than the
// ones the answer confirmed, however late the read arrives.
let flagAnswers = 0;

/** Where the count of answered flag changes stands: taken when a read is sent. */
export const flagAnswersNow = () => flagAnswers;

/** Marks `q`'s newest change as answered by the engine. */
export function answered(q: FlagQueue) {
  q.answeredAt = ++flagAnswers;
}
export const pendingMoves = new Map<string, PendingMove>();

export function accountExists(id: string) {
  return mailData.accounts.some((a) => a.id === id);
}

export function belongs(t: ThreadSummary) {
  return belongsInView(t, mailState, mailData.mailboxes);
}

// A row of its own, kept as it is now: the rest copy is a new object even where the snapshot is
// the value itself (a module compiled for the server passes `$state.snapshot` straight through).
export function summaryOf(t: ThreadSummary | Thread): ThreadSummary {
  const { messages, ...row } = $state.snapshot(t) as ThreadSummary & { messages?: unknown };
  return row;
}

export function listIndex(id: string) {
  return mailData.list.findIndex((t) => t.id === id);
}

// The list is raw state: a row changes by a new record in a new array.
export function replaceRow(i: number, row: ThreadSummary) {
  const next = mailData.list.slice();
  next[i] = row;
  mailData.list = next;
}

export function removeRow(id: string) {
  const i = listIndex(id);
  if (i >= 0) mailData.list = mailData.list.filter((_, k) => k !== i);
}

export function effective(q: FlagQueue): FlagState {
  const state = { ...q.confirmed };
  for (const p of q.pending) Object.assign(state, definedFlags(p.flags));
  return state;
}

export function definedFlags(f: Flags): Flags {
  const out: Flags = {};
  if (f.unread !== undefined) out.unread = f.unread;
  if (f.starred !== undefined) out.starred = f.starred;
  return out;
}

export function shownObjects(id: string, q?: FlagQueue): Shown[] {
  const found = new Set<Shown>();
  const row = mailData.list.find((t) => t.id === id);
  if (row) found.add(row);
  if (mailData.thread && mailData.thread.id === id) found.add(mailData.thread);
  if (q) for (const s of q.snapshots) found.add(s);
  const move = pendingMoves.get(id);
  if (move?.row) found.add(move.row);
  if (move?.thread) found.add(move.thread);
  return [...found];
}

export function applyQueue(id: string) {
  const q = flagQueues.get(id);
  if (!q) return;
  const state = effective(q);
  const i = listIndex(id);
  const listed: ThreadSummary | undefined = mailData.list[i];
  let row = listed;
  for (const s of shownObjects(id, q)) {
    if (s === row) continue;
    s.unread = state.unread;
    s.starred = state.starred;
  }
  if (row && (row.unread !== state.unread || row.starred !== state.starred)) {
    row = { ...row, unread: state.unread, starred: state.starred };
    replaceRow(i, row);
  }
  // Flags take a listed row out only of a view they decide (unread, starred). Its folders are the
  // engine's business: judged against folders not loaded yet, every row would look out of place.
  if (row && row !== listed && belongs(listed) && !belongs(row)) {
    removeRow(id);
  } else if (!row && mailState.query === '' && mailData.thread?.id === id && belongs(mailData.thread)) {
    mailData.list = insertByDate(mailData.list, summaryOf(mailData.thread));
  }
}

/**
 * For every record a loader stores, read as the engine stood when `sentAt` (`flagAnswersNow`)
 * was taken: an optimistic state in progress, or a change answered after the read was sent, wins
 * over the loaded one.
 */
export function reconcileFlags(t: ThreadSummary, sentAt: number) {
  const q = flagQueues.get(t.id);
  if (!q) return;
  if (q.pending.length > 0 || sentAt < q.answeredAt) {
    // A listed row is replaced by applyQueue; anything else shown is edited where it is.
    if (mailData.list[listIndex(t.id)] !== t) {
      t.unread = effective(q).unread;
      t.starred = effective(q).starred;
    }
    applyQueue(t.id);
  } else {
    q.confirmed = { unread: t.unread, starred: t.starred };
  }
}

/**
 * Overlays pending moves on a loaded list. Moved conversations missing from it are added only to
 * a `complete` list: the first rows of an answer may simply not have reached them yet.
 */
export function applyPendingMoves(list: ThreadSummary[], complete = true): ThreadSummary[] {
  if (pendingMoves.size === 0) return list;
  let out: ThreadSummary[] = [];
  for (const t of list) {
    const m = pendingMoves.get(t.id);
    if (!m) {
      out.push(t);
      continue;
    }
    const moved = { ...t, mailboxIds: m.projectedMailboxIds.slice() };
    if (belongs(moved)) out.push(moved);
  }
  if (complete) {
    const listed = new Set(list.map((t) => t.id));
    for (const m of pendingMoves.values()) {
      if (!m.row || listed.has(m.threadId)) continue;
      const moved = movedRowOf(m, m.row);
      if (!belongs(moved)) continue;
      // A search answer lacks it because the engine holds it elsewhere still: the engine is
      // asked whether the text finds it there, once per move and text.
      if (mailState.query === '' || searched.get(m)?.get(mailState.query) === true) out = insertByDate(out, moved);
      else searchMovedIn(m);
    }
  }
  return out;
}

/** The row of a pending move's conversation as the move will leave it. */
function movedRowOf(m: PendingMove, row: ThreadSummary): ThreadSummary {
  return { ...($state.snapshot(row) as ThreadSummary), mailboxIds: m.projectedMailboxIds.slice() };
}

// What the engine's search answered for a pending move's conversation, by search text; true and
// false are answers, a promise one on its way.
const searched = new WeakMap<PendingMove, Map<string, boolean | Promise<void>>>();

/**
 * Asks the engine whether the search text now set finds a conversation moved into the view, where
 * the engine still holds it, and lists it when it does and still belongs.
 */
export function searchMovedIn(m: PendingMove) {
  const query = mailState.query;
  const row = m.row;
  if (query === '' || !row) return;
  let answers = searched.get(m);
  if (!answers) searched.set(m, (answers = new Map()));
  if (answers.has(query)) return;
  const done = answers;
  answers.set(
    query,
    searchFinds(row, query, mailData.mailboxes).then(
      (found) => {
        done.set(query, found);
        if (found && pendingMoves.get(m.threadId) === m) listFound(m.threadId, movedRowOf(m, row), query);
      },
      (e: unknown) => {
        // Asked again by the next answer of the search.
        done.delete(query);
        console.warn('search across a move', e);
      },
    ),
  );
}

/**
 * After a move was taken back, the conversation is where the engine holds it: a search answer
 * from before, which had left it out as moved away, is told by the engine whether the text finds it.
 */
export function searchTakenBack(row: ThreadSummary) {
  const query = mailState.query;
  if (query === '') return;
  searchFinds(row, query, mailData.mailboxes).then(
    (found) => {
      if (found && !pendingMoves.has(row.id)) listFound(row.id, row, query);
    },
    (e: unknown) => console.warn('search after a move was taken back', e),
  );
}

// Lists a conversation the search text found, unless the search or the list moved on meanwhile.
function listFound(id: string, row: ThreadSummary, query: string) {
  if (mailState.query !== query || listIndex(id) >= 0 || !belongs(row)) return;
  mailData.list = insertByDate(mailData.list, row);
  applyQueue(id);
}

/** Asks ahead, as a search starts, about every conversation moved into the view. */
export function searchPendingMoves() {
  if (mailState.query === '') return;
  for (const m of pendingMoves.values()) if (m.row && belongs(movedRowOf(m, m.row))) searchMovedIn(m);
}
