// Flag changes and moves shown at once and sent in the background: flags through one request
// queue per conversation, moves ten seconds later so they can be taken back; undo of the newest
// twenty actions for ten seconds each.
import { engineSend } from '$lib/engine/client';
import { dropEarlierLists, loadMailboxes, loadThreadList } from '$lib/engine/loaders';
import { runReported } from '$lib/engine/report';
import { currentScope, mailData, mailState, selection, undoStatus } from './state.svelte';
import {
  accountExists,
  answered,
  applyQueue,
  belongs,
  definedFlags,
  effective,
  flagQueues,
  listIndex,
  pendingMoves,
  removeRow,
  replaceRow,
  searchMovedIn,
  searchTakenBack,
  shownObjects,
  summaryOf,
  type PendingMove,
} from './pending.svelte';
import type { Destination, Flags, Scope, Thread, ThreadSummary } from './types';
import { UndoStack, type UndoEntryBase } from './undo';
import { insertByDate, projectedMailboxIds } from './view';

export const undoWindowMs = 10_000;
export const moveDelayMs = 10_000;

type UndoEntry = UndoEntryBase &
  ({ kind: 'flags'; threadId: string; flags: Flags; row: ThreadSummary | null; scope: Scope } | { kind: 'move'; move: PendingMove });

const undoStack = new UndoStack<UndoEntry>(20);
let undoIds = 0;
let undoTimer: ReturnType<typeof setTimeout> | undefined;

// ---- undo ----

function refreshUndoStatus() {
  const { newest, nextExpiry } = undoStack.status(Date.now());
  undoStatus.canUndo = newest !== undefined;
  undoStatus.label = newest?.label ?? '';
  undoStatus.expiresAt = newest?.expiresAt ?? null;
  clearTimeout(undoTimer);
  if (nextExpiry !== null) undoTimer = setTimeout(refreshUndoStatus, Math.max(0, nextExpiry - Date.now()) + 1);
}

function pushUndo(entry: UndoEntry) {
  undoStack.push(entry);
  refreshUndoStatus();
}

function removeUndo(id: number) {
  undoStack.remove(id);
  refreshUndoStatus();
}

function sameScope(a: Scope, b: Scope) {
  return a.view === b.view && a.accountId === b.accountId && a.mailboxKey === b.mailboxKey && a.query === b.query;
}

export async function undoLast() {
  const entry = undoStack.takeNewest(Date.now());
  refreshUndoStatus();
  if (!entry) return;
  if (entry.kind === 'move') {
    const m = entry.move;
    if (m.state === 'pending' && pendingMoves.get(m.threadId) === m) takeBack(m);
    return;
  }
  const row = entry.row;
  if (row && accountExists(row.accountId) && sameScope(entry.scope, currentScope()) && belongs(row)) {
    mailData.list = insertByDate(mailData.list, row);
  }
  await runReported(() => setThreadFlags(entry.threadId, entry.flags, false, true));
}

// ---- flags ----

function flagsLabel(f: Flags): string {
  if (f.unread !== undefined) return f.unread ? 'Marked unread' : 'Marked read';
  return f.starred ? 'Starred' : 'Unstarred';
}

// How many times each conversation's read mark was set from the page: marking a conversation read
// as it opens gives way to a mark set while it was loading.
const readMarks = new Map<string, number>();

export const readMarksOf = (id: string) => readMarks.get(id) ?? 0;

/** Optimistic flag change of one conversation; fails with the request's failure. */
export async function setThreadFlags(id: string, flags: Flags, undo = true, force = false): Promise<void> {
  const f = definedFlags(flags);
  if (f.unread !== undefined) readMarks.set(id, readMarksOf(id) + 1);
  const path = `/threads/${encodeURIComponent(id)}`;
  let q = flagQueues.get(id);
  const shown = shownObjects(id, q);
  if (shown.length === 0) {
    await engineSend(path, 'PATCH', f);
    await loadMailboxes();
    return;
  }
  if (!q) {
    q = {
      confirmed: { unread: shown[0].unread, starred: shown[0].starred },
      answeredAt: 0,
      pending: [],
      tail: Promise.resolve(),
      snapshots: new Set(shown),
    };
    flagQueues.set(id, q);
  }
  const before = effective(q);
  const changed = (Object.keys(f) as (keyof Flags)[]).filter((k) => f[k] !== before[k]);
  if (changed.length === 0 && !force) return;
  let undoId: number | undefined;
  if (undo) {
    undoId = ++undoIds;
    const previous: Flags = {};
    for (const k of changed) previous[k] = before[k];
    const row = mailData.list.find((t) => t.id === id);
    pushUndo({
      id: undoId,
      kind: 'flags',
      label: flagsLabel(f),
      expiresAt: Date.now() + undoWindowMs,
      threadId: id,
      flags: previous,
      row: row ? summaryOf(row) : null,
      scope: currentScope(),
    });
  }
  const entry = { flags: f, undoId };
  q.pending.push(entry);
  applyQueue(id);
  const queue = q;
  const run = queue.tail.then(async () => {
    let failure: unknown = null;
    try {
      await engineSend(path, 'PATCH', f);
      Object.assign(queue.confirmed, f);
      answered(queue);
    } catch (e) {
      if (undoId !== undefined) removeUndo(undoId);
      failure = e;
    }
    queue.pending.splice(queue.pending.indexOf(entry), 1);
    applyQueue(id);
    if (queue.pending.length === 0) {
      try {
        await loadMailboxes();
      } catch (e) {
        console.warn('mailbox reload after flags', e);
      }
      if (queue.pending.length === 0 && flagQueues.get(id) === queue) flagQueues.delete(id);
    }
    if (failure !== null) throw failure;
  });
  queue.tail = run.catch(() => {});
  return run;
}

// ---- moves ----

const moveLabels: Record<Destination, string> = { archive: 'Archived', trash: 'Moved to trash', inbox: 'Moved to Inbox' };

/** Takes a move back: its row returns, its conversation reopens when nothing else was chosen. */
function takeBack(m: PendingMove) {
  if (pendingMoves.get(m.threadId) === m) pendingMoves.delete(m.threadId);
  clearTimeout(m.timer);
  const id = m.threadId;
  if (m.row && accountExists(m.row.accountId)) {
    if (belongs(m.row)) {
      const i = listIndex(id);
      if (i >= 0) replaceRow(i, { ...mailData.list[i], mailboxIds: m.row.mailboxIds.slice() });
      else if (mailState.query === '' || mailState.query === m.scope.query) {
        mailData.list = insertByDate(mailData.list, $state.snapshot(m.row) as ThreadSummary);
      } else searchTakenBack($state.snapshot(m.row) as ThreadSummary);
    } else {
      removeRow(id);
    }
    applyQueue(id);
  }
  if (mailData.thread?.id === id && m.thread) mailData.thread.mailboxIds = m.thread.mailboxIds.slice();
  const untouched = m.nextId
    ? mailState.threadId === m.nextId && selection.version === m.autoAdvanceVersion
    : mailState.threadId === null && selection.version === m.selectionVersion;
  if (sameScope(m.scope, currentScope()) && m.wasOpen && untouched && m.thread) {
    mailState.threadId = id;
    mailData.thread = $state.snapshot(m.thread) as Thread;
  }
  dropEarlierLists();
}

function commitMove(m: PendingMove) {
  if (pendingMoves.get(m.threadId) !== m || m.state !== 'pending') return;
  m.state = 'committing';
  removeUndo(m.undoId);
  m.commit = runReported(async () => {
    try {
      await engineSend(`/threads/${encodeURIComponent(m.threadId)}/move`, 'POST', { to: m.to });
    } catch (e) {
      takeBack(m);
      await loadMailboxes().catch(() => {});
      await loadThreadList().catch(() => {});
      throw e;
    }
    if (pendingMoves.get(m.threadId) === m) pendingMoves.delete(m.threadId);
    await loadMailboxes();
  });
}

/**
 * Moves a conversation in the lists at once and sends the move ten seconds later. When the open
 * conversation leaves the list, `openNext` is asked to open the one that was below it.
 */
export async function moveThread(id: string, to: Destination, openNext: (threadId: string) => void): Promise<void> {
  let previous = pendingMoves.get(id);
  while (previous && previous.state === 'committing') {
    await previous.commit;
    previous = pendingMoves.get(id);
  }
  if (previous) {
    clearTimeout(previous.timer);
    removeUndo(previous.undoId);
    pendingMoves.delete(id);
    takeBack(previous);
  }
  const index = listIndex(id);
  const open = mailData.thread?.id === id ? mailData.thread : null;
  const recorded = previous ?? {
    row: index >= 0 ? summaryOf(mailData.list[index]) : open ? summaryOf(open) : null,
    index,
    thread: open ? ($state.snapshot(open) as Thread) : null,
    wasOpen: mailState.threadId === id,
    nextId: index >= 0 ? (mailData.list[index + 1]?.id ?? mailData.list[index - 1]?.id ?? null) : null,
    scope: currentScope(),
  };
  const projected = recorded.row
    ? projectedMailboxIds(recorded.row.mailboxIds, recorded.row.accountId, to, mailData.mailboxes)
    : [];
  const m: PendingMove = {
    threadId: id,
    to,
    label: moveLabels[to],
    expiresAt: Date.now() + undoWindowMs,
    row: recorded.row,
    index: recorded.index,
    thread: recorded.thread,
    scope: recorded.scope,
    wasOpen: recorded.wasOpen,
    nextId: recorded.nextId,
    selectionVersion: selection.version,
    autoAdvanceVersion: null,
    projectedMailboxIds: projected,
    undoId: ++undoIds,
    state: 'pending',
    timer: undefined,
    commit: null,
  };
  pendingMoves.set(id, m);
  let movedBelongs = false;
  if (m.row) {
    const moved = { ...($state.snapshot(m.row) as ThreadSummary), mailboxIds: projected.slice() };
    movedBelongs = belongs(moved);
    const i = listIndex(id);
    if (movedBelongs) {
      if (i >= 0) replaceRow(i, moved);
      else if (mailState.query === '') mailData.list = insertByDate(mailData.list, moved);
      else searchMovedIn(m);
    } else if (i >= 0) {
      removeRow(id);
    }
    if (mailData.thread?.id === id) mailData.thread.mailboxIds = projected.slice();
    if (m.wasOpen && !movedBelongs) {
      mailState.threadId = null;
      mailData.thread = null;
    }
  }
  pushUndo({ id: m.undoId, kind: 'move', label: m.label, expiresAt: m.expiresAt, move: m });
  m.timer = setTimeout(() => commitMove(m), moveDelayMs);
  if (m.wasOpen && to !== 'inbox' && m.row && !movedBelongs && m.nextId) {
    openNext(m.nextId);
    m.autoAdvanceVersion = selection.version;
  }
}

/**
 * Sends every move still inside its undo time at once and waits for every move and flag change
 * being sent: the program is quitting, and a move left to its timer would be dropped with the
 * page, its conversation back where it was at the next start.
 */
export async function sendPendingChanges() {
  const sending: Promise<unknown>[] = [];
  for (const m of [...pendingMoves.values()]) {
    if (m.state === 'pending') {
      clearTimeout(m.timer);
      commitMove(m);
    }
    if (m.commit) sending.push(m.commit.catch(() => {}));
  }
  for (const q of flagQueues.values()) sending.push(q.tail);
  await Promise.all(sending);
}

/** Takes back every pending move of an account and waits for those being sent. */
export async function settleMovesOf(accountId: string) {
  const sending: Promise<void>[] = [];
  for (const m of [...pendingMoves.values()]) {
    if (m.row?.accountId !== accountId) continue;
    if (m.state === 'pending') {
      removeUndo(m.undoId);
      takeBack(m);
    } else if (m.commit) {
      sending.push(m.commit.catch(() => {}));
    }
  }
  await Promise.all(sending);
}
