// The engine client's timing rules over a stand-in engine whose answers the test controls.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
// The modules the tests import afresh are compiled once here, while the file is collected:
// otherwise the first test would pay for compiling them within its own time limit, which a busy
// machine can use up before the test has begun.
import '$lib/mail/state.svelte';
import './client';
import './events';
import './loaders';

type Pending = { path: string; signal?: AbortSignal; answer: (r: Response) => void };
let requests: Pending[];
let respond: (path: string, signal?: AbortSignal) => Promise<Response> | Response | null;

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  requests = [];
  respond = () => null;
  standInPage('http://e');
  vi.stubGlobal(
    'fetch',
    vi.fn((url: string, init: RequestInit = {}) => {
      const path = url.replace('http://e', '');
      const given = respond(path, init.signal ?? undefined);
      if (given) return Promise.resolve(given);
      return new Promise<Response>((resolve, reject) => {
        requests.push({ path, signal: init.signal ?? undefined, answer: resolve });
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('serialised full refresh', () => {
  test('three changes 200 ms apart during a refresh give exactly one more, 1 s after it ended', async () => {
    const started: number[] = [];
    respond = (path) => {
      if (path === '/accounts') started.push(Date.now());
      return path === '/mailboxes' || path.startsWith('/threads') ? json(200, []) : json(200, []);
    };
    const { requestRefresh } = await import('./loaders');
    const t0 = Date.now();
    void requestRefresh();
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 3; i++) {
      void requestRefresh();
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(5_000);
    expect(started.map((t) => t - t0)).toEqual([0, 1_000]);
  });
});

describe('the open conversation', () => {
  test('not answering within 15 s shows the slow-load sentence', async () => {
    const { loadOpenThread, slowThreadText } = await import('./loaders');
    const { mailState } = await import('$lib/mail/state.svelte');
    mailState.threadId = 't1';
    const loading = loadOpenThread();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(mailState.threadError).toBe('');
    expect(mailState.threadLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await loading;
    expect(mailState.threadError).toBe(slowThreadText);
    expect(mailState.threadLoading).toBe(false);
    expect(mailState.threadId).toBe('t1');
  });

  test('selecting another conversation while the first loads keeps the first answer and failure out', async () => {
    const { loadOpenThread } = await import('./loaders');
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    mailState.threadId = 't1';
    const first = loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    mailState.threadId = 't2';
    const second = loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    requests[1].answer(json(200, { id: 't2', accountId: 'a', mailboxIds: [], unread: false, starred: false, messages: [] }));
    await second;
    requests[0].answer(json(500, { error: 'the first one failed' }));
    await first;
    expect(mailData.thread?.id).toBe('t2');
    expect(mailState.threadError).toBe('');
  });

  test('two loads of one conversation share one request', async () => {
    const { loadOpenThread } = await import('./loaders');
    const { mailState } = await import('$lib/mail/state.svelte');
    mailState.threadId = 't1';
    const a = loadOpenThread();
    const b = loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.map((r) => r.path)).toEqual(['/threads/t1?inlineImages=false']);
    requests[0].answer(json(200, { id: 't1', accountId: 'a', mailboxIds: [], unread: false, starred: false, messages: [] }));
    await Promise.all([a, b]);
  });
});

describe('reloading the open conversation', () => {
  const summary = { id: 't1', accountId: 'a', mailboxIds: [], unread: true, starred: false };
  const messages = [{ id: 'm1', html: '<p>long</p>' }];
  // What the engine answers a reload, and what the reader then holds.
  test.each([
    {
      name: 'messages left out: the ones held stay, the rest is taken',
      answer: { ...summary, starred: true, messagesTag: 'A' },
      starred: true,
      messagesKept: true,
    },
    {
      name: 'messages changed: the new ones replace them',
      answer: { ...summary, messagesTag: 'B', messages: [{ id: 'm1', html: '<p>new</p>' }] },
      starred: false,
      messagesKept: false,
    },
    {
      name: 'left out under another tag: there are none now',
      answer: { ...summary, starred: true, messagesTag: 'B' },
      starred: true,
      messagesKept: false,
      count: 0,
    },
  ])('$name', async ({ answer, starred, messagesKept, count = 1 }) => {
    const { loadOpenThread } = await import('./loaders');
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    mailState.threadId = 't1';
    const first = loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    requests[0].answer(json(200, { ...summary, messagesTag: 'A', messages }));
    await first;
    const held = mailData.thread!.messages;
    const again = loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests[1].path).toBe('/threads/t1?inlineImages=false&messagesTag=A');
    requests[1].answer(json(200, answer));
    await again;
    expect(mailData.thread?.starred).toBe(starred);
    expect(mailData.thread?.messages === held).toBe(messagesKept);
    expect(mailData.thread?.messages.length).toBe(count);
    expect(mailState.threadError).toBe('');
  });

  test('another conversation is asked for whole', async () => {
    const { loadOpenThread } = await import('./loaders');
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    mailData.thread = { ...summary, messagesTag: 'A', messages } as never;
    mailState.threadId = 't2';
    void loadOpenThread();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.map((r) => r.path)).toEqual(['/threads/t2?inlineImages=false']);
  });
});

describe('the event stream', () => {
  function controlledStream(signal?: AbortSignal) {
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
    signal?.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
    const send = (text: string) => controller.enqueue(new TextEncoder().encode(text));
    return { response: new Response(body, { status: 200 }), send };
  }

  test('pings keep it open; 75 s without text aborts it', async () => {
    let stream: ReturnType<typeof controlledStream> | undefined;
    respond = (path, signal) => {
      if (path !== '/events') return null;
      stream = controlledStream(signal);
      return stream.response;
    };
    const { readEventStream } = await import('./events');
    const h = { change: vi.fn(), mail: vi.fn(), progress: vi.fn(), tools: vi.fn() };
    let ended: unknown = 'open';
    const reading = readEventStream(h).then(
      () => (ended = 'returned'),
      (e) => (ended = e),
    );
    await vi.advanceTimersByTimeAsync(0);
    stream!.send(': connected\n\n');
    for (let i = 0; i < 8; i++) {
      await vi.advanceTimersByTimeAsync(25_000);
      stream!.send(': ping\n\n');
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).toBe('open');
    // A fresh connection reloads once, then only events cause reactions.
    expect(h.change).toHaveBeenCalledTimes(1);
    expect(h.tools).toHaveBeenCalledTimes(1);
    stream!.send('event: change\ndata: {}\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.change).toHaveBeenCalledTimes(1);
    stream!.send('\n');
    await vi.advanceTimersByTimeAsync(74_999);
    expect(h.change).toHaveBeenCalledTimes(2);
    expect(ended).toBe('open');
    await vi.advanceTimersByTimeAsync(1);
    await reading;
    expect(ended).toBeInstanceOf(Error);
  });

  test('a refused stream fails with the engine error and its status', async () => {
    respond = (path) => (path === '/events' ? new Response('unauthorized', { status: 401 }) : null);
    const { readEventStream, streamUnavailableText } = await import('./events');
    const { EngineError } = await import('./client');
    const failure = await readEventStream({ change() {}, mail() {}, progress() {}, tools() {} }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(EngineError);
    expect((failure as InstanceType<typeof EngineError>).status).toBe(401);
    expect((failure as Error).message).toBe(streamUnavailableText);
  });
});

describe('the conversation list taken in as it arrives', () => {
  const rows = (prefix: string, n: number) =>
    Array.from({ length: n }, (_, i) => ({
      id: `${prefix}${i}`,
      accountId: 'a',
      mailboxIds: ['a-inbox'],
      subject: `s ${i}`,
      snippet: '',
      participants: [],
      lastDate: new Date(Date.UTC(2026, 0, 1) - i * 60_000).toISOString(),
      unread: false,
      starred: false,
      hasAttachments: false,
    }));
  const text = (list: unknown[]) => JSON.stringify(list).slice(1, -1);

  /** Every list request gets a stream the test writes into, fails or ends. */
  function streamedLists() {
    const streams: { send: (s: string) => void; end: () => void; fail: () => void }[] = [];
    respond = (path, signal) => {
      if (!path.startsWith('/threads?')) return null;
      let c!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (x) => void (c = x) });
      signal?.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
      streams.push({
        send: (s) => c.enqueue(new TextEncoder().encode(s)),
        end: () => c.close(),
        fail: () => c.error(new TypeError('network error')),
      });
      return new Response(body, { status: 200 });
    };
    return streams;
  }

  async function setUp() {
    const streams = streamedLists();
    const { loadThreadList } = await import('./loaders');
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    const ids = () => mailData.list.map((t) => t.id);
    /** Loads the list of `key` to the end: the whole list shown. */
    const loadWhole = async (key: string, list: unknown[]) => {
      mailState.mailboxKey = key;
      const loading = loadThreadList();
      await vi.advanceTimersByTimeAsync(0);
      streams.at(-1)!.send(`[${text(list)}]`);
      streams.at(-1)!.end();
      await loading;
    };
    return { streams, loadThreadList, mailData, mailState, ids, loadWhole };
  }

  test('another view shows its first screenful before the answer is complete; a reload of the shown view waits for the whole', async () => {
    const { streams, loadThreadList, mailData, ids, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    expect(ids()).toEqual(['old0', 'old1', 'old2']);

    const next = rows('new', 100);
    const { mailState } = await import('$lib/mail/state.svelte');
    mailState.mailboxKey = 'starred';
    const loading = loadThreadList();
    await vi.advanceTimersByTimeAsync(0);
    const whole = JSON.stringify(next);
    const cut = whole.indexOf('"id":"new60"') + 10;
    streams[1].send(whole.slice(0, cut));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual(next.slice(0, 60).map((t) => t.id));
    streams[1].send(whole.slice(cut));
    streams[1].end();
    await loading;
    expect(mailData.list).toEqual(next);

    const reloaded = loadThreadList();
    await vi.advanceTimersByTimeAsync(0);
    streams[2].send(`[${text(rows('again', 80))},`);
    await vi.advanceTimersByTimeAsync(0);
    expect(mailData.list).toEqual(next);
    streams[2].send(`${text(rows('again', 81).slice(80))}]`);
    streams[2].end();
    await reloaded;
    expect(ids()).toEqual(rows('again', 81).map((t) => t.id));
  });

  test('an answer that fails part of the way puts back the list shown before and fails', async () => {
    const { streams, loadThreadList, mailData, mailState, ids, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    mailState.mailboxKey = 'starred';
    const loading = loadThreadList().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    streams[1].send(`[${text(rows('half', 70))},`);
    await vi.advanceTimersByTimeAsync(0);
    expect(mailData.list).toHaveLength(70);
    streams[1].fail();
    expect(await loading).toBeInstanceOf(TypeError);
    expect(ids()).toEqual(['old0', 'old1', 'old2']);
  });

  test('a newer whole list stays when an older answer whose first rows were shown fails afterwards', async () => {
    const { streams, loadThreadList, mailState, ids, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    mailState.mailboxKey = 'starred';
    const older = loadThreadList().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    streams[1].send(`[${text(rows('older', 70))},`);
    await vi.advanceTimersByTimeAsync(0);
    await loadWhole('unread', rows('newer', 5));
    streams[1].fail();
    await older;
    expect(ids()).toEqual(rows('newer', 5).map((t) => t.id));
  });
});
