// Authorised JSON requests to the engine's loopback interface. Only the main page uses this.
import { engineCommand, inDesktop, type EngineInfo } from '$lib/shell/desktop';
import { nextTask, sliceClock } from '$lib/reader/nextTask';
import { ArrayCutter } from './arrayStream';
import { engineStart } from './startFailure.svelte';

export const notInDesktopText = 'Open the Brisel desktop app to access mail.';

/** A failed answer of the engine: its own sentence and the HTTP status. */
export class EngineError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'EngineError';
    this.status = status;
  }
}

/**
 * The desktop program has no engine to hand over: the engine ended before it was ready (the
 * message is its own reason) or is taking too long to start.
 */
export class EngineStartError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'EngineStartError';
  }
}

// The desktop program's answers when the engine gave no reason of its own.
const exitedText = 'engine exited before it was ready';
const timedOutText = 'mail engine startup timed out';
export const engineExitedText = "Brisel's mail engine stopped while starting. Quit Brisel and open it again.";
export const engineSlowText = "Brisel's mail engine is taking too long to start. Quit Brisel and open it again.";

function startFailure(reason: unknown): EngineStartError {
  const text = reason instanceof Error ? reason.message : String(reason);
  return new EngineStartError(text === exitedText ? engineExitedText : text === timedOutText ? engineSlowText : text);
}

// What the document's first script asked for before any module ran (app.html): the engine's
// address, taken over once.
type StartRequests = { engine?: Promise<EngineInfo> };

function startRequests(): StartRequests {
  const start = (window as unknown as { __velmoraStart?: StartRequests }).__velmoraStart;
  return start ?? {};
}

// One shared pending result for the page, forgotten when it fails so the next use asks again.
let shared: Promise<EngineInfo> | null = null;

export function engineInfo(): Promise<EngineInfo> {
  if (shared) return shared;
  if (!inDesktop()) return Promise.reject(new Error(notInDesktopText));
  const start = startRequests();
  const pending = (start.engine ?? engineCommand()).then(
    (info) => {
      engineStart.failed = '';
      return info;
    },
    (reason: unknown) => {
      const failure = startFailure(reason);
      engineStart.failed = failure.message;
      throw failure;
    },
  );
  start.engine = undefined;
  shared = pending;
  pending.catch(() => {
    if (shared === pending) shared = null;
  });
  return pending;
}

export type RequestOptions = {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  signal?: AbortSignal;
};

/** The engine's answer once its head is in; any non-2xx answer fails with EngineError. */
async function send(path: string, options: RequestOptions): Promise<Response> {
  const info = await engineInfo();
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  headers['Authorization'] = `Bearer ${info.token}`;
  if (options.body !== undefined) headers['Content-Type'] = 'application/json';
  const answer = await fetch(info.url + path, {
    method: options.method ?? 'GET',
    body: options.body,
    headers,
    signal: options.signal,
  });
  return checked(answer);
}

async function checked(answer: Response): Promise<Response> {
  if (!answer.ok) {
    let body: { error?: unknown } = {};
    try {
      body = (await answer.json()) ?? {};
    } catch {
      body = {};
    }
    const text = typeof body.error === 'string' && body.error ? body.error : answer.statusText;
    throw new EngineError(text, answer.status);
  }
  return answer;
}

/** The parsed JSON answer, or undefined for 204; any non-2xx answer fails with EngineError. */
export async function engineRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const answer = await send(path, options);
  if (answer.status === 204) return undefined as T;
  // A long answer is decoded here a slice at a time as it arrives, and parsed in a task of its
  // own, before the caller's work with it. Read as text, it is decoded piece by piece on the page's
  // thread in steps of hundreds of milliseconds for a 5 MB mail; taken in as bytes and decoded in
  // one go, it held the page for up to a tenth of a second, and parsing it some tens of
  // milliseconds more.
  if (Number(answer.headers.get('Content-Length') ?? 0) > longAnswer) {
    const text = await textInSlices(answer, options.signal);
    await nextTask();
    options.signal?.throwIfAborted();
    const value = JSON.parse(text) as T;
    await nextTask();
    return value;
  }
  return (await answer.json()) as T;
}

const longAnswer = 1_000_000;
const slicePiece = 65_536;

async function textInSlices(answer: Response, signal?: AbortSignal): Promise<string> {
  const decoder = new TextDecoder();
  if (!answer.body) return decoder.decode(await answer.arrayBuffer());
  const parts: string[] = [];
  // Streamed, so a character whose bytes a slice's end splits comes out whole in the next.
  await eachSlice(answer.body, signal, (slice) => parts.push(decoder.decode(slice, { stream: true })));
  parts.push(decoder.decode());
  return parts.join('');
}

/**
 * Hands `use` the body's bytes a slice at a time as they arrive. Pieces already waiting are read
 * without a pause in between, and one may be megabytes long: the work is cut into slices with a
 * pause once the page's time is used, so the page stays responsive. An error, or `signal` given
 * up, cancels the reading.
 */
async function eachSlice(body: ReadableStream<Uint8Array>, signal: AbortSignal | undefined, use: (slice: Uint8Array) => void) {
  const reader = body.getReader();
  const clock = sliceClock();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (let at = 0; at < value.length; at += slicePiece) {
        use(value.subarray(at, at + slicePiece));
        signal?.throwIfAborted();
        if (clock.due()) {
          await nextTask();
          clock.restart();
        }
      }
    }
  } catch (e) {
    void reader.cancel().catch(() => {});
    throw e;
  }
}

/**
 * A JSON array answer taken in as it arrives: `take` gets its elements in order, a run at a time,
 * while the rest is still on its way. Fails like engineRequest, and with ArrayStreamError or the
 * network's error when the answer is not one whole array (cut short, malformed): elements already
 * handed over are then not the whole list.
 */
export async function engineArray<T>(path: string, take: (items: T[]) => void, options: RequestOptions = {}): Promise<void> {
  const answer = await send(path, options);
  const cutter = new ArrayCutter<T>();
  if (!answer.body) {
    take(cutter.push(new Uint8Array(await answer.arrayBuffer())));
    cutter.end();
    return;
  }
  await eachSlice(answer.body, options.signal, (slice) => {
    const items = cutter.push(slice);
    if (items.length > 0) take(items);
  });
  cutter.end();
}

export function engineSend<T = unknown>(path: string, method: string, value: unknown): Promise<T> {
  return engineRequest<T>(path, { method, body: JSON.stringify(value) });
}
