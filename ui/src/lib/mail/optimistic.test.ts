// The mail actions over a stand-in engine whose answers the test holds back and releases.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import type { Mailbox, ThreadSummary } from './types';
// The modules the tests import afresh are compiled once here, while the file is collected:
// otherwise the first test would pay for compiling them within its own time limit, which a busy
// machine can use up before the test has begun.
import '$lib/engine/client';
import '$lib/engine/loaders';
import './actions';
import './optimistic.svelte';
import './pending.svelte';
import './state.svelte';

type Call = { method: string; path: string; body: unknown; answer: (status: number, body?: unknown) => void };

const boxes: Mailbox[] = [
  { id: 'a-in', accountId: 'a', name: 'Inbox', role: 'inbox', parentId: null, unread: 1 },
  { id: 'a-arch', accountId: 'a', name: 'Archive', role: 'archive', parentId: null, unread: 0 },
  { id: 'a-trash', accountId: 'a', name: 'Trash', role: 'trash', parentId: null, unread: 0 },
];

const summary = (id: string, lastDate: string, over: Partial<ThreadSummary> = {}): ThreadSummary => ({
  id,
  accountId: 'a',
  mailboxIds: ['a-in'],
  subject: id,
  snippet: '',
  participants: [],
  lastDate,
  unread: true,
  starred: false,
  hasAttachments: false,
  ...over,
});

let calls: Call[];
let autoAnswer: boolean;

// GET requests are answered at once from `data`; writes wait for the test unless autoAnswer.
let data: { threads: ThreadSummary[] };

// What the engine does with an accepted flag change (enough for the lists these tests read).
function applyWrite(method: string, path: string, body: unknown) {
  const t = data.threads.find((x) => path === `/threads/${x.id}`);
  if (method === 'PATCH' && t) Object.assign(t, body);
}

// What the engine answers a read as it stands now.
function readAnswer(path: string): [number, unknown] {
  if (path === '/accounts') return [200, [{ id: 'a', name: 'A', email: 'a@x', provider: 'imap', color: '' }]];
  if (path === '/mailboxes') return [200, boxes];
  if (path.startsWith('/threads?')) {
    const key = new URLSearchParams(path.slice('/threads?'.length)).get('key');
    return [200, data.threads.filter((t) => key !== 'unread' || t.unread)];
  }
  const one = data.threads.find((t) => path.startsWith(`/threads/${t.id}?`));
  if (one) return [200, { ...one, messages: [] }];
  return [404, { error: 'not found' }];
}

type Hold = { match: (path: string) => boolean; take: (status: number, body: unknown) => Promise<Response> };
let holds: Hold[];

/**
 * Holds back the next read whose path `match`es: the engine answers it as it stands when the read
 * is sent (`sent` gives that answer), and the page gets the answer only once `release` is called.
 */
function holdRead(match: (path: string) => boolean) {
  let answered: (body: unknown) => void = () => {};
  let release: () => void = () => {};
  const sent = new Promise<unknown>((r) => (answered = r));
  const released = new Promise<void>((r) => (release = r));
  holds.push({
    match,
    take: (status, body) => {
      // Written out now: later writes must not reach an answer already made.
      const response = jsonAnswer(status, body);
      answered(structuredClone(body));
      return released.then(() => response);
    },
  });
  return { sent, release };
}

function jsonAnswer(status: number, body?: unknown) {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    statusText: status === 401 ? 'Unauthorized' : 'OK',
    headers: { 'Content-Type': 'application/json' },
  });
}

beforeEach(() => {
  vi.resetModules();
  calls = [];
  holds = [];
  autoAnswer = true;
  data = { threads: [summary('t1', '2026-03-03'), summary('t2', '2026-03-02'), summary('t3', '2026-03-01')] };
  standInPage('http://127.0.0.1:1');
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.replace('http://127.0.0.1:1', '');
      const method = init.method ?? 'GET';
      if (method === 'GET') {
        const [status, body] = readAnswer(path);
        const hold = holds.find((h) => h.match(path));
        if (!hold) return jsonAnswer(status, body);
        holds.splice(holds.indexOf(hold), 1);
        return hold.take(status, body);
      }
      return new Promise<Response>((resolve) => {
        const call: Call = {
          method,
          path,
          body: init.body ? JSON.parse(String(init.body)) : undefined,
          answer: (status, body) => {
            if (status === 204) applyWrite(method, path, call.body);
            resolve(jsonAnswer(status, body));
          },
        };
        calls.push(call);
        if (autoAnswer) call.answer(204);
      });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function load(view: { accountId?: string; mailboxKey?: string } = {}) {
  const state = await import('./state.svelte');
  const loaders = await import('$lib/engine/loaders');
  const pending = await import('./pending.svelte');
  const optimistic = await import('./optimistic.svelte');
  const actions = await import('./actions');
  Object.assign(state.mailState, view);
  await loaders.loadAccounts();
  await loaders.loadMailboxes();
  return { ...state, ...loaders, ...pending, ...optimistic, ...actions };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const row = (m: { mailData: { list: ThreadSummary[] } }, id: string) => m.mailData.list.find((t) => t.id === id);

describe('flag changes', () => {
  test('starring twice quickly sends two requests in order and ends in the second state when the first fails', async () => {
    const m = await load();
    autoAnswer = false;
    const first = m.setThreadFlags('t1', { starred: true });
    const second = m.setThreadFlags('t1', { starred: false });
    first.catch(() => {});
    expect(row(m, 't1')?.starred).toBe(false);
    await settle();
    expect(calls.map((c) => c.body)).toEqual([{ starred: true }]);
    calls[0].answer(400, { error: 'nope' });
    await expect(first).rejects.toThrow('nope');
    await settle();
    expect(calls.map((c) => c.body)).toEqual([{ starred: true }, { starred: false }]);
    expect(row(m, 't1')?.starred).toBe(false);
    calls[1].answer(204);
    await second;
    expect(row(m, 't1')?.starred).toBe(false);
  });

  test('a failed request shows the confirmed flags again and drops its undo entry', async () => {
    const m = await load();
    autoAnswer = false;
    const done = m.setThreadFlags('t1', { unread: false });
    expect(row(m, 't1')?.unread).toBe(false);
    expect(m.undoStatus.label).toBe('Marked read');
    await settle();
    calls[0].answer(400, { error: 'The engine refused.' });
    await expect(done).rejects.toThrow('The engine refused.');
    expect(row(m, 't1')?.unread).toBe(true);
    expect(m.undoStatus.canUndo).toBe(false);
  });

  test('marking read in the Unread view removes the row; undo puts it back and sends the request', async () => {
    const m = await load({ mailboxKey: 'unread' });
    const marking = m.markThread('t2', false);
    expect(row(m, 't2')).toBeUndefined();
    await marking;
    expect(row(m, 't2')).toBeUndefined();
    // The row is back at once, before the engine hears of the undo or any list is loaded again.
    const undoing = m.undoLast();
    expect(m.mailData.list.map((t) => [t.id, t.unread])).toEqual([['t1', true], ['t2', true], ['t3', true]]);
    await undoing;
    expect(m.mailData.list.map((t) => t.id)).toEqual(['t1', 't2', 't3']);
    expect(calls.map((c) => [c.path, c.body])).toEqual([
      ['/threads/t2', { unread: false }],
      ['/threads/t2', { unread: true }],
    ]);
  });

  test('a row marked read or starred while the folders are still loading stays listed', async () => {
    // At start the unified inbox's list is asked for beside the folders and may come first.
    const state = await import('./state.svelte');
    const loaders = await import('$lib/engine/loaders');
    const optimistic = await import('./optimistic.svelte');
    const folders = holdRead((p) => p === '/mailboxes');
    await loaders.loadAccounts();
    await loaders.loadThreadList();
    const loadingFolders = loaders.loadMailboxes();
    await folders.sent;
    expect(state.mailData.mailboxes).toEqual([]);
    const marking = optimistic.setThreadFlags('t1', { unread: false });
    const starring = optimistic.setThreadFlags('t2', { starred: true });
    expect(state.mailData.list.map((t) => [t.id, t.unread, t.starred])).toEqual([['t1', false, false], ['t2', true, true], ['t3', true, false]]);
    folders.release();
    await Promise.all([loadingFolders, marking, starring]);
    expect(state.mailData.list.map((t) => [t.id, t.unread, t.starred])).toEqual([['t1', false, false], ['t2', true, true], ['t3', true, false]]);
  });

  test('a conversation marked unread while it opens stays unread', async () => {
    data.threads[0].unread = false;
    const m = await load();
    const conversation = holdRead((p) => p.startsWith('/threads/t1?'));
    const opening = m.openThread('t1');
    await conversation.sent;
    // The reload after the mark's answer joins the held read of the conversation.
    const marking = m.markThread('t1', true);
    conversation.release();
    await Promise.all([opening, marking]);
    expect(calls.map((c) => [c.path, c.body])).toEqual([['/threads/t1', { unread: true }]]);
    expect([row(m, 't1')?.unread, m.mailData.thread?.unread]).toEqual([true, true]);
  });

  test('a reloaded list keeps every change still in flight', async () => {
    const m = await load({ mailboxKey: 'unread' });
    autoAnswer = false;
    void m.setThreadFlags('t1', { unread: false }).catch(() => {});
    void m.setThreadFlags('t2', { unread: false }).catch(() => {});
    expect(m.mailData.list.map((t) => t.id)).toEqual(['t3']);
    // The engine has not applied either change yet, so its list still holds both.
    await m.loadThreadList();
    expect(m.mailData.list.map((t) => t.id)).toEqual(['t3']);
  });

  test('a conversation shown nowhere is changed without undo', async () => {
    const m = await load();
    await m.setThreadFlags('elsewhere', { unread: false });
    expect(calls.map((c) => c.path)).toEqual(['/threads/elsewhere']);
    expect(m.undoStatus.canUndo).toBe(false);
  });
});

describe('moves', () => {
  test('archive then trash sends only the move to the trash, ten seconds after the second action', async () => {
    vi.useFakeTimers();
    const m = await load();
    await m.archiveThread('t2');
    expect(row(m, 't2')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(6_000);
    await m.trashThread('t2');
    expect(m.pendingMoves.get('t2')?.projectedMailboxIds).toEqual(['a-trash']);
    await vi.advanceTimersByTimeAsync(9_000);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls.map((c) => [c.path, c.body])).toEqual([['/threads/t2/move', { to: 'trash' }]]);
  });

  test('archiving the open conversation opens the one below, and undo reopens it without a request', async () => {
    vi.useFakeTimers();
    const m = await load();
    m.mailState.threadId = 't2';
    m.mailData.thread = { ...summary('t2', '2026-03-02', { unread: false }), messages: [] };
    await m.archiveThread('t2');
    expect(m.mailState.threadId).toBe('t3');
    expect(m.undoStatus.label).toBe('Archived');
    await vi.advanceTimersByTimeAsync(0);
    await m.undoLast();
    expect(m.mailState.threadId).toBe('t2');
    expect(m.mailData.list.map((t) => t.id)).toEqual(['t1', 't2', 't3']);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls.filter((c) => c.path.endsWith('/move'))).toEqual([]);
  });

  test('a refused move puts the row back and reports the engine sentence', async () => {
    vi.useFakeTimers();
    const m = await load();
    autoAnswer = false;
    await m.archiveThread('t3');
    expect(row(m, 't3')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(1);
    calls[0].answer(400, { error: 'invalid request: account a has no archive mailbox' });
    await vi.advanceTimersByTimeAsync(0);
    await m.pendingMoves.get('t3')?.commit;
    await vi.waitFor(() => expect(m.mailState.error).toBe('invalid request: account a has no archive mailbox'));
    expect(row(m, 't3')).toBeDefined();
  });

  test('quitting sends a move inside its undo time at once and waits for it and for flag changes in flight', async () => {
    vi.useFakeTimers();
    const m = await load();
    autoAnswer = false;
    await m.trashThread('t2');
    void m.setThreadFlags('t1', { starred: true });
    await vi.advanceTimersByTimeAsync(0);
    let done = false;
    const sent = m.sendPendingChanges().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.path, c.body])).toEqual([
      ['/threads/t1', { starred: true }],
      ['/threads/t2/move', { to: 'trash' }],
    ]);
    calls[1].answer(204);
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    calls[0].answer(204);
    await sent;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls).toHaveLength(2);
  });

  test('after twenty-one actions the oldest cannot be undone, and ten seconds later nothing can', async () => {
    vi.useFakeTimers();
    const m = await load();
    for (let i = 0; i < 21; i++) await m.setThreadFlags('t1', { starred: i % 2 === 0 });
    expect(m.undoStatus.canUndo).toBe(true);
    expect(m.undoStatus.label).toBe('Starred');
    await vi.advanceTimersByTimeAsync(10_001);
    expect(m.undoStatus.canUndo).toBe(false);
  });
});

describe('ordering of answers', () => {
  test('a thread list answered after a newer request started is dropped', async () => {
    const m = await load();
    const slow: ((r: Response) => void)[] = [];
    const realFetch = globalThis.fetch;
    vi.stubGlobal(
      'fetch',
      vi.fn((url: string, init: RequestInit) =>
        url.includes('/threads?') ? new Promise<Response>((r) => slow.push(r)) : realFetch(url, init),
      ),
    );
    const older = m.loadThreadList();
    const newer = m.loadThreadList();
    await settle();
    slow[1](jsonAnswer(200, [summary('new', '2026-04-01')]));
    await newer;
    slow[0](jsonAnswer(200, [summary('old', '2026-04-01')]));
    await older;
    expect(m.mailData.list.map((t) => t.id)).toEqual(['new']);
  });

  test('a failed request answered 401 in plain text gives its status and status text', async () => {
    const { engineRequest, EngineError } = await import('$lib/engine/client');
    vi.stubGlobal('fetch', vi.fn(async () => new Response('unauthorized', { status: 401, statusText: 'Unauthorized' })));
    const failure = (await engineRequest('/accounts').catch((e: unknown) => e)) as InstanceType<typeof EngineError>;
    expect(failure).toBeInstanceOf(EngineError);
    expect(failure.status).toBe(401);
    expect(failure.message).toBe('Unauthorized');
  });

  test('an open conversation answered 404 closes the reader without an error', async () => {
    const m = await load();
    m.mailState.threadId = 'gone';
    await m.loadOpenThread();
    expect(m.mailState.threadId).toBeNull();
    expect(m.mailState.threadError).toBe('');
  });

  test('a selected account without the selected mailbox falls back to its inbox', async () => {
    const m = await load({ accountId: 'a', mailboxKey: 'b-missing' });
    expect(m.mailState.mailboxKey).toBe('a-in');
  });
});

describe('reads sent before a flag change was answered', () => {
  test('a list read answered before an unstar, taken in after the unstar was answered, leaves the star off', async () => {
    data.threads[0].starred = true;
    const m = await load();
    expect(row(m, 't1')?.starred).toBe(true);
    const list = holdRead((p) => p.startsWith('/threads?'));
    const reading = m.loadThreadList();
    expect(((await list.sent) as ThreadSummary[]).find((t) => t.id === 't1')?.starred).toBe(true);
    // The reload that follows the answer waits at the folders, so the held list is still the newest.
    const followUp = holdRead((p) => p === '/mailboxes');
    const unstarring = m.setThreadFlags('t1', { starred: false });
    await followUp.sent;
    expect(calls.map((c) => [c.path, c.body])).toEqual([['/threads/t1', { starred: false }]]);
    expect(m.flagQueues.get('t1')?.pending).toEqual([]);
    list.release();
    await reading;
    expect(row(m, 't1')?.starred).toBe(false);
    followUp.release();
    await unstarring;
    expect(row(m, 't1')?.starred).toBe(false);
  });

  test('a conversation read answered before an unstar, taken in after the unstar was answered, leaves the star off', async () => {
    data.threads[0].starred = true;
    const m = await load();
    m.mailState.threadId = 't1';
    await m.loadOpenThread();
    expect(m.mailData.thread?.starred).toBe(true);
    const conversation = holdRead((p) => p.startsWith('/threads/t1?'));
    const reading = m.loadOpenThread();
    expect(((await conversation.sent) as ThreadSummary).starred).toBe(true);
    // The reload that follows the answer asks for the list and, joining the held read, the conversation.
    const followUp = holdRead((p) => p.startsWith('/threads?'));
    const unstarring = m.setThreadFlags('t1', { starred: false });
    await followUp.sent;
    followUp.release();
    expect(m.flagQueues.get('t1')?.pending).toEqual([]);
    conversation.release();
    await reading;
    expect(m.mailData.thread?.starred).toBe(false);
    await unstarring;
    expect(m.mailData.thread?.starred).toBe(false);
    expect(row(m, 't1')?.starred).toBe(false);
  });
});
