// The engine's server-sent event stream: one connection per page, read chunk by chunk,
// reconnected forever with a growing pause.
import { EngineError, engineInfo } from './client';

export type EngineEvent = { name: string; data: string };

/** What the page does for each kind of event. */
export type EventHandlers = {
  change: () => void;
  mail: (notices: unknown[]) => void;
  progress: () => void;
  tools: () => void;
};

export type StreamHandlers = EventHandlers & {
  /** A connection's answer is in: the engine has it registered and reports every later change. */
  connected: () => void;
  /** A connection ended, whether or not it was answered. */
  closed: () => void;
};

/** Splits received text into complete event blocks and the unfinished rest. */
export function splitEventBlocks(text: string): { events: EngineEvent[]; rest: string } {
  const pieces = text.replace(/\r\n|\r/g, '\n').split('\n\n');
  const rest = pieces.pop() ?? '';
  const events: EngineEvent[] = [];
  for (const block of pieces) {
    let name: string | null = null;
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (name === null && line.startsWith('event: ')) name = line.slice('event: '.length);
      else if (line.startsWith('data: ')) data.push(line.slice('data: '.length));
    }
    if (name !== null) events.push({ name, data: data.join('\n') });
  }
  return { events, rest };
}

/** Calls the handlers for one chunk's events: each mail list in order, then each kind once. */
export function dispatchEvents(events: EngineEvent[], h: EventHandlers) {
  for (const e of events) {
    if (e.name === 'mail') h.mail(JSON.parse(e.data) as unknown[]);
  }
  const has = (name: string) => events.some((e) => e.name === name);
  if (has('change') || has('mail')) h.change();
  if (has('progress')) h.progress();
  if (has('tools')) h.tools();
}

export const silenceLimitMs = 75_000;
export const streamUnavailableText = "The engine's event stream isn't available.";

/** One connection of GET /events; returns when the stream ends. */
export async function readEventStream(h: StreamHandlers): Promise<void> {
  const info = await engineInfo();
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => abort.abort(new Error('The event stream was silent for too long.')), silenceLimitMs);
  };
  arm();
  try {
    const answer = await fetch(`${info.url}/events`, {
      headers: { Authorization: `Bearer ${info.token}` },
      signal: abort.signal,
    });
    if (!answer.ok || !answer.body) throw new EngineError(streamUnavailableText, answer.status);
    // What to read again for the time without a stream is the page's to decide.
    h.connected();
    const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
    let unfinished = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      arm();
      const { events, rest } = splitEventBlocks(unfinished + value);
      unfinished = rest;
      dispatchEvents(events, h);
    }
  } finally {
    clearTimeout(timer);
    abort.abort();
  }
}

export const minDelayMs = 1_000;
export const maxDelayMs = 30_000;

/** The wait before the next attempt and the delay after it, given how long the attempt lasted. */
export function backoff(delayMs: number, lastedMs: number): { wait: number; next: number } {
  const wait = lastedMs > 30_000 ? minDelayMs : delayMs;
  return { wait, next: Math.min(wait * 2, maxDelayMs) };
}

let started = false;

/** Keeps one event stream open for the life of the page; a second call does nothing. */
export async function eventLoop(h: StreamHandlers): Promise<never | void> {
  if (started) return;
  started = true;
  let delay = minDelayMs;
  for (;;) {
    const began = Date.now();
    try {
      await readEventStream(h);
    } catch (e) {
      console.warn('event stream', e);
    }
    h.closed();
    const step = backoff(delay, Date.now() - began);
    await new Promise((resolve) => setTimeout(resolve, step.wait));
    delay = step.next;
  }
}
