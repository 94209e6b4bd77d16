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
    const h = { change: vi.fn(), mail: vi.fn(), progress: vi.fn(), tools: vi.fn(), connected: vi.fn(), closed: vi.fn() };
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
    // A fresh connection says so once, then only events cause reactions.
    expect(h.connected).toHaveBeenCalledTimes(1);
    expect(h.change).not.toHaveBeenCalled();
    expect(h.tools).not.toHaveBeenCalled();
    stream!.send('event: change\ndata: {}\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.change).not.toHaveBeenCalled();
    stream!.send('\n');
    await vi.advanceTimersByTimeAsync(74_999);
    expect(h.change).toHaveBeenCalledTimes(1);
    expect(h.connected).toHaveBeenCalledTimes(1);
    expect(ended).toBe('open');
    await vi.advanceTimersByTimeAsync(1);
    await reading;
    expect(ended).toBeInstanceOf(Error);
  });

  test('a refused stream fails with the engine error and its status', async () => {
    respond = (path) => (path === '/events' ? new Response('unauthorized', { status: 401 }) : null);
    const { readEventStream, streamUnavailableText } = await import('./events');
    const { EngineError } = await import('./client');
    const failure = await readEventStream({ change() {}, mail() {}, progress() {}, tools() {}, connected() {}, closed() {} }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(EngineError);
    expect((failure as InstanceType<typeof EngineError>).status).toBe(401);
    expect((failure as Error).message).toBe(streamUnavailableText);
  });
});

/** `n` conversations of the inbox, newest first, their ids made of `prefix` and their place. */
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

describe('the conversation list: a screenful first, then the whole', () => {
  const text = (list: unknown[]) => JSON.stringify(list).slice(1, -1);

  /** Every list request gets a stream the test writes into, fails or ends. */
  function streamedLists() {
    const streams: { path: string; send: (s: string) => void; end: () => void; fail: () => void }[] = [];
    respond = (path, signal) => {
      if (!path.startsWith('/threads?')) return null;
      let c!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (x) => void (c = x) });
      signal?.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
      streams.push({
        path,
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
    const { loadThreadList, screenful } = await import('./loaders');
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    const ids = () => mailData.list.map((t) => t.id);
    /** Answers the newest request with `list` whole. */
    const answer = async (list: unknown[]) => {
      await vi.advanceTimersByTimeAsync(0);
      streams.at(-1)!.send(`[${text(list)}]`);
      streams.at(-1)!.end();
      await vi.advanceTimersByTimeAsync(0);
    };
    /** Loads the list of `key` to the end, `list` being the view's whole list. */
    const loadWhole = async (key: string, list: unknown[]) => {
      mailState.mailboxKey = key;
      const loading = loadThreadList();
      await answer(list.slice(0, screenful));
      if (list.length >= screenful) await answer(list);
      await loading;
    };
    return { streams, loadThreadList, screenful, mailData, mailState, ids, answer, loadWhole };
  }

  test('a view of fewer rows than a screenful is whole in its first answer; a full screenful asks for the whole list', async () => {
    for (const n of [0, 1, 49, 50, 51, 300]) {
      const { streams, loadThreadList, screenful, mailState, ids, answer } = await setUp();
      mailState.mailboxKey = 'inbox';
      const loading = loadThreadList();
      await answer(rows('r', n).slice(0, screenful));
      expect(streams.map((r) => new URLSearchParams(r.path.split('?')[1]).get('limit')), `${n} rows`).toEqual(
        n < screenful ? ['50'] : ['50', null],
      );
      if (n >= screenful) await answer(rows('r', n));
      await loading;
      expect(ids(), `${n} rows`).toEqual(rows('r', n).map((t) => t.id));
      vi.resetModules();
    }
  });

  test('another view shows its first screenful until the whole list is in; a reload of the shown view waits for the whole', async () => {
    const { streams, loadThreadList, mailData, mailState, ids, answer, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    expect(ids()).toEqual(['old0', 'old1', 'old2']);

    const next = rows('new', 100);
    mailState.mailboxKey = 'starred';
    const loading = loadThreadList();
    await answer(next.slice(0, 50));
    expect(ids()).toEqual(next.slice(0, 50).map((t) => t.id));
    const whole = JSON.stringify(next);
    const cut = whole.indexOf('"id":"new80"') + 10;
    streams[2].send(whole.slice(0, cut));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual(next.slice(0, 50).map((t) => t.id));
    streams[2].send(whole.slice(cut));
    streams[2].end();
    await loading;
    expect(mailData.list).toEqual(next);

    const reloaded = loadThreadList();
    await vi.advanceTimersByTimeAsync(0);
    expect(streams[3].path).not.toContain('limit=');
    streams[3].send(`[${text(rows('again', 80))},`);
    await vi.advanceTimersByTimeAsync(0);
    expect(mailData.list).toEqual(next);
    streams[3].send(`${text(rows('again', 81).slice(80))}]`);
    streams[3].end();
    await reloaded;
    expect(ids()).toEqual(rows('again', 81).map((t) => t.id));
  });

  // The list changed on the engine between the two answers: the whole list is shown as it is,
  // never joined to the screenful, so no row is lost or doubled and no old row stays.
  const changes = [
    { name: 'a new conversation on top', whole: [...rows('new', 1), ...rows('g', 120)] },
    { name: 'the top conversation gone', whole: rows('g', 120).slice(1) },
    { name: 'a conversation of the screenful moved down the list', whole: [...rows('g', 120).filter((t) => t.id !== 'g3'), rows('g', 4)[3]] },
    { name: 'the list now shorter than a screenful', whole: rows('g', 10) },
    { name: 'nothing changed', whole: rows('g', 120) },
  ];
  for (const c of changes) {
    test(`a change between the screenful and the whole list: ${c.name}`, async () => {
      const { loadThreadList, mailState, ids, answer } = await setUp();
      mailState.mailboxKey = 'inbox';
      const loading = loadThreadList();
      await answer(rows('g', 50));
      expect(ids()).toEqual(rows('g', 50).map((t) => t.id));
      await answer(c.whole);
      await loading;
      expect(ids()).toEqual(c.whole.map((t) => t.id));
    });
  }

  test('a whole list that fails part of the way puts back the list shown before the screenful and fails', async () => {
    const { streams, loadThreadList, mailData, mailState, ids, answer, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    mailState.mailboxKey = 'starred';
    const loading = loadThreadList().catch((e: unknown) => e);
    await answer(rows('half', 50));
    expect(mailData.list).toHaveLength(50);
    await vi.advanceTimersByTimeAsync(0);
    streams[2].send(`[${text(rows('half', 70))},`);
    await vi.advanceTimersByTimeAsync(0);
    streams[2].fail();
    expect(await loading).toBeInstanceOf(TypeError);
    expect(ids()).toEqual(['old0', 'old1', 'old2']);
  });

  test('a newer whole list stays when an older load whose screenful was shown fails afterwards', async () => {
    const { streams, loadThreadList, mailState, ids, answer, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    mailState.mailboxKey = 'starred';
    const older = loadThreadList().catch((e: unknown) => e);
    await answer(rows('older', 50));
    const olderWhole = streams[2];
    await loadWhole('unread', rows('newer', 5));
    olderWhole.fail();
    await older;
    expect(ids()).toEqual(rows('newer', 5).map((t) => t.id));
  });

  // A search typed on: the screenful of the last answer stays until the next answer's rows come,
  // never the folder in between; back on the folder, the folder's list comes back at once.
  const typed = [
    { name: 'typed on', query: 'ab', between: rows('a', 50), after: rows('ab', 3) },
    { name: 'cleared', query: '', between: rows('folder', 3), after: rows('folder', 3) },
  ];
  for (const c of typed) {
    test(`a search whose screenful is up, then ${c.name}`, async () => {
      const { streams, loadThreadList, mailState, ids, answer, loadWhole } = await setUp();
      await loadWhole('inbox', rows('folder', 3));
      mailState.query = 'a';
      const first = loadThreadList();
      await answer(rows('a', 50));
      await vi.advanceTimersByTimeAsync(0);
      const firstWhole = streams.at(-1)!;
      expect(ids()).toEqual(rows('a', 50).map((t) => t.id));
      mailState.query = c.query;
      const next = loadThreadList();
      firstWhole.send(`[${text(rows('a', 60))},`);
      await first;
      expect(ids()).toEqual(c.between.map((t) => t.id));
      await answer(c.after);
      await next;
      expect(ids()).toEqual(c.after.map((t) => t.id));
    });
  }

  test("an older load's screenful arriving after a newer view is shown whole is dropped", async () => {
    const { streams, loadThreadList, mailState, ids, loadWhole } = await setUp();
    await loadWhole('inbox', rows('old', 3));
    mailState.mailboxKey = 'starred';
    const older = loadThreadList();
    await vi.advanceTimersByTimeAsync(0);
    const olderHead = streams[1];
    await loadWhole('unread', rows('newer', 60));
    olderHead.send(`[${text(rows('older', 50))}]`);
    olderHead.end();
    // Looked at before any timer runs, so also before a frame would have shown what came.
    for (let i = 0; i < 50; i++) await new Promise((r) => process.nextTick(r));
    expect(ids()).toEqual(rows('newer', 60).map((t) => t.id));
    await vi.advanceTimersByTimeAsync(0);
    await older;
    expect(ids()).toEqual(rows('newer', 60).map((t) => t.id));
    expect(streams).toHaveLength(4);
  });
});

// The engine registers the event stream before it answers it; what the page read before that
// answer may miss a change no event will report, and what it read after is covered by the events.
describe('the start and the event stream', () => {

  /**
   * An engine whose inbox holds `size` conversations named after `version` (the test changes it
   * to change the inbox), whose conversation t1 is titled `version`, which refuses the reads of
   * `refused`, and whose event streams wait for `openStream` or `refuseStream`. `asked` names the
   * reads in the order they were made.
   */
  async function setUp(size: number, refused: string[] = []) {
    const engine = { version: 'old', asked: [] as string[] };
    respond = (path) => {
      const list = path.startsWith('/threads?');
      engine.asked.push(!list ? path : path.includes('limit=') ? 'screenful' : 'whole list');
      if (path === '/events') return null;
      if (refused.includes(path)) return json(503, { error: 'busy' });
      if (path.startsWith('/threads/'))
        return json(200, { id: 't1', accountId: 'a', mailboxIds: [], subject: engine.version, unread: false, starred: false, messages: [] });
      if (!list) return json(200, []);
      const limit = new URLSearchParams(path.split('?')[1]).get('limit');
      return json(200, rows(engine.version, size).slice(0, limit === null ? size : Number(limit)));
    };
    const waitingStream = () => {
      const i = requests.findIndex((r) => r.path === '/events');
      expect(i, 'a stream waiting for its answer').toBeGreaterThanOrEqual(0);
      return requests.splice(i, 1)[0];
    };
    const openStream = () => {
      let controller!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
      waitingStream().answer(new Response(body, { status: 200 }));
      return { end: () => controller.close() };
    };
    const refuseStream = () => waitingStream().answer(new Response('busy', { status: 503 }));
    const { startMail } = await import('./loaders');
    const { mailData } = await import('$lib/mail/state.svelte');
    const ids = () => mailData.list.map((t) => t.id);
    /** The reads made since the last call, in any order. */
    const asked = () => engine.asked.splice(0).sort();
    return { engine, startMail, openStream, refuseStream, ids, asked };
  }

  test.each([
    { name: 'a list shorter than a screenful, whole in its first answer, is read again', size: 3 },
    { name: 'a longer list is asked for whole once, after the stream is up', size: 120 },
  ])('a change made before the stream is up reaches the page: $name', async ({ size }) => {
    const { engine, startMail, openStream, ids, asked } = await setUp(size);
    void startMail();
    await vi.advanceTimersByTimeAsync(100);
    expect(ids()).toEqual(rows('old', Math.min(size, 50)).map((t) => t.id));
    expect(asked()).toEqual(['/accounts', '/events', '/mailboxes', 'screenful']);

    // Made while the stream is on its way: the engine has no stream to report it on.
    engine.version = 'new';
    openStream();
    // Long enough for any refresh the page would run in turn after its start.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked()).toEqual(['/accounts', '/mailboxes', 'whole list']);
    expect(ids()).toEqual(rows('new', size).map((t) => t.id));
  });

  // The mail views that follow changes look at the list when told; told before the reads again
  // are in, they would see what those reads replace, and hear nothing after.
  test('what follows mail changes is told once the reads again are in', async () => {
    const { engine, startMail, openStream, ids } = await setUp(3);
    const seen: string[][] = [];
    const listen = () => seen.push(ids());
    window.addEventListener('brisel:mail-changed', listen);
    try {
      void startMail();
      await vi.advanceTimersByTimeAsync(100);
      engine.version = 'new';
      openStream();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(seen.at(-1)).toEqual(rows('new', 3).map((t) => t.id));
    } finally {
      window.removeEventListener('brisel:mail-changed', listen);
    }
  });

  // The folders' answer, refused here, would read the open conversation again on its own.
  test('a conversation opened before the stream is up is read again', async () => {
    const { engine, startMail, openStream } = await setUp(3, ['/mailboxes']);
    const { mailData } = await import('$lib/mail/state.svelte');
    const { openThread } = await import('$lib/mail/actions');
    void startMail();
    await vi.advanceTimersByTimeAsync(100);
    void openThread('t1');
    await vi.advanceTimersByTimeAsync(100);
    expect(mailData.thread?.subject).toBe('old');
    engine.version = 'new';
    openStream();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(mailData.thread?.subject).toBe('new');
  });

  test('a stream that ends and comes back refreshes everything', async () => {
    const { engine, startMail, openStream, ids, asked } = await setUp(120);
    void startMail();
    await vi.advanceTimersByTimeAsync(100);
    const first = openStream();
    await vi.advanceTimersByTimeAsync(10_000);
    asked();

    // Changed while no stream is open.
    first.end();
    engine.version = 'new';
    await vi.advanceTimersByTimeAsync(1_000);
    expect(asked()).toEqual(['/events']);
    openStream();
    await vi.advanceTimersByTimeAsync(100);
    expect(asked()).toEqual(['/accounts', '/mailboxes', 'whole list']);
    expect(ids()).toEqual(rows('new', 120).map((t) => t.id));
  });

  test('a refused first stream holds no list back; what was read meanwhile is read again once a stream is up', async () => {
    const { engine, startMail, openStream, refuseStream, ids, asked } = await setUp(120);
    void startMail();
    await vi.advanceTimersByTimeAsync(100);
    refuseStream();
    await vi.advanceTimersByTimeAsync(100);
    expect(asked()).toEqual(['/accounts', '/events', '/mailboxes', 'screenful', 'whole list']);
    expect(ids()).toEqual(rows('old', 120).map((t) => t.id));

    engine.version = 'new';
    await vi.advanceTimersByTimeAsync(1_000);
    expect(asked()).toEqual(['/events']);
    openStream();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked()).toEqual(['/accounts', '/mailboxes', 'whole list']);
    expect(ids()).toEqual(rows('new', 120).map((t) => t.id));
  });
});

// The error bar keeps the sentence of a failed action until the user does something else; what a
// read the page makes on its own reported is cleared by the next refresh that succeeds.
describe('whose failures the loads report', () => {
  const refusal = 'busy';
  const actionFailure = 'That account was removed. Choose another one.';

  /**
   * The loaders over an engine that refuses the reads named in `refused` (the test changes it as
   * it goes) and counts the accounts read; `openStream` answers the waiting event stream.
   */
  async function setUp() {
    // `readsAtAction`: the accounts reads made until the user's action failed.
    const engine = { refused: [] as string[], accountReads: 0, readsAtAction: 0 };
    respond = (path) => {
      if (path === '/events') return null;
      if (path === '/accounts') engine.accountReads++;
      if (engine.refused.includes(path)) return json(503, { error: refusal });
      return json(200, []);
    };
    const openStream = () => {
      const i = requests.findIndex((r) => r.path === '/events');
      expect(i, 'a stream waiting for its answer').toBeGreaterThanOrEqual(0);
      let controller!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
      requests.splice(i, 1)[0].answer(new Response(body, { status: 200 }));
      return { send: (name: string) => controller.enqueue(new TextEncoder().encode(`event: ${name}\ndata: {}\n\n`)) };
    };
    const { startMail } = await import('./loaders');
    const { mailState } = await import('$lib/mail/state.svelte');
    const { runReported } = await import('./report');
    const { EngineError } = await import('./client');
    /** Something the user did fails. */
    const actionFails = async () => {
      await runReported(() => Promise.reject(new EngineError(actionFailure, 404)));
      expect(mailState.error).toBe(actionFailure);
      engine.readsAtAction = engine.accountReads;
    };
    /** Started, its stream up and every read of the start, its reads again among them, in. */
    const started = async () => {
      void startMail();
      await vi.advanceTimersByTimeAsync(100);
      const stream = openStream();
      await vi.advanceTimersByTimeAsync(10_000);
      return stream;
    };
    return { engine, startMail, openStream, started, actionFails, mailState };
  }

  test.each([
    {
      name: 'the accounts read again once the stream is up',
      // Read at the start before the stream was up, then refused when read again.
      failOwnRead: async ({ engine, startMail, openStream }: Awaited<ReturnType<typeof setUp>>) => {
        void startMail();
        await vi.advanceTimersByTimeAsync(100);
        engine.refused.push('/accounts');
        const stream = openStream();
        await vi.advanceTimersByTimeAsync(100);
        return stream;
      },
    },
    {
      name: 'the accounts read again for a sync progress event',
      failOwnRead: async ({ engine, started }: Awaited<ReturnType<typeof setUp>>) => {
        const stream = await started();
        engine.refused.push('/accounts');
        stream.send('progress');
        await vi.advanceTimersByTimeAsync(1_000);
        return stream;
      },
    },
  ])('a failure of $name is cleared by a later refresh that succeeds', async ({ failOwnRead }) => {
    const loaders = await setUp();
    const stream = await failOwnRead(loaders);
    expect(loaders.mailState.error).toBe(refusal);
    loaders.engine.refused = [];
    stream.send('change');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(loaders.mailState.error).toBe('');
  });

  test.each([
    {
      name: 'for a change reported after the start',
      refresh: async ({ started, actionFails }: Awaited<ReturnType<typeof setUp>>) => {
        const stream = await started();
        await actionFails();
        stream.send('change');
      },
    },
    {
      // The start is the user's own; the refresh run in turn after it is the page's.
      name: 'run in turn after the start, for a change reported during it',
      refresh: async ({ startMail, openStream, actionFails }: Awaited<ReturnType<typeof setUp>>) => {
        void startMail();
        await vi.advanceTimersByTimeAsync(100);
        await actionFails();
        openStream().send('change');
      },
    },
    {
      name: 'for the tools changing',
      refresh: async ({ started, actionFails }: Awaited<ReturnType<typeof setUp>>) => {
        const stream = await started();
        await actionFails();
        stream.send('tools');
      },
    },
  ])('a refresh $name leaves the sentence of a failed action up', async ({ refresh }) => {
    const loaders = await setUp();
    await refresh(loaders);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(loaders.engine.accountReads, 'a refresh ran').toBeGreaterThan(loaders.engine.readsAtAction);
    expect(loaders.mailState.error).toBe(actionFailure);
  });
});
