// Long answers of the engine: taken in a slice at a time, they must come out as the engine wrote them.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import { engineRequest } from './client';

// An answer sent in the given pieces of bytes, with the whole length announced as the engine does.
function answerIn(pieces: Uint8Array[], cancelled: { at: number | null } = { at: null }): Response {
  let sent = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (sent < pieces.length) controller.enqueue(pieces[sent++]);
      else controller.close();
    },
    cancel() {
      cancelled.at = sent;
    },
  });
  const length = pieces.reduce((n, p) => n + p.length, 0);
  return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json', 'Content-Length': String(length) } });
}

/** `bytes` cut at the given offsets. */
function cut(bytes: Uint8Array, at: number[]): Uint8Array[] {
  const bounds = [0, ...at, bytes.length];
  return bounds.slice(1).map((end, i) => bytes.subarray(bounds[i], end));
}

beforeEach(() => {
  standInPage('http://127.0.0.1:1');
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('a long answer', () => {
  // Over a megabyte of text whose characters take one to four bytes, so the answer's pieces and
  // the decoder's own slices end inside characters.
  const html = 'Zürich 東京 🙂 '.repeat(70_000);
  const bytes = new TextEncoder().encode(JSON.stringify({ id: 't1', messages: [{ html }] }));
  const cases: [string, number[]][] = [
    ['in one piece', []],
    ['in pieces ending inside characters', [1, 65_537, 65_538, 200_003, 1_000_001]],
    ['in many small pieces', Array.from({ length: 300 }, (_, i) => 4_001 * (i + 1) + (i % 3))],
  ];
  test.each(cases)('is taken in whole %s', async (_, at) => {
    vi.stubGlobal('fetch', vi.fn(async () => answerIn(cut(bytes, at))));
    const thread = await engineRequest<{ messages: { html: string }[] }>('/threads/t1');
    expect(thread.messages[0].html).toBe(html);
  });

  test('stops being read once its request is given up', async () => {
    const abort = new AbortController();
    const cancelled = { at: null as number | null };
    const pieces = cut(bytes, Array.from({ length: 40 }, (_, i) => 65_536 * (i + 1)).filter((n) => n < bytes.length));
    let given = 0;
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        const answer = answerIn(pieces, cancelled);
        const reader = answer.body!.getReader();
        // Gives up after the third piece is read.
        const watched = new ReadableStream<Uint8Array>({
          async pull(controller) {
            const { done, value } = await reader.read();
            if (done) return controller.close();
            if (++given === 3) abort.abort();
            controller.enqueue(value);
          },
          cancel: (reason) => reader.cancel(reason),
        });
        return new Response(watched, { status: 200, headers: answer.headers });
      }),
    );
    await expect(engineRequest('/threads/t1', { signal: abort.signal })).rejects.toThrow();
    expect(cancelled.at).not.toBeNull();
    expect(cancelled.at!).toBeLessThan(pieces.length);
  });
});
