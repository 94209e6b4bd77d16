// What the planner forms show when a request fails, against a real server on loopback: the
// engine's own sentence when it refuses, the page's sentence once nothing answers at its address.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest';
import { checkAvailability, createEvent } from '$lib/calendar/requests';
import { changeFollowUp } from '$lib/followups/requests';
import { standInPage } from '$lib/testing/pageStandIn';
import { saveTask } from '$lib/tasks/requests';
import { engineFailureText } from './failure';
import { unreachableText } from './report';

const refusal = 'Shorten the notes to 20,000 bytes (fewer characters for non-Latin text).';
let server: Server;

beforeAll(async () => {
  server = createServer((_, res) => {
    res.writeHead(400, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: refusal }));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  standInPage(`http://127.0.0.1:${(server.address() as AddressInfo).port}`);
});

afterAll(() => {
  vi.unstubAllGlobals();
});

const form = { title: 'Plan', notes: '', status: 'todo', dueDate: '', threadId: '' };
const requests: [string, () => Promise<unknown>][] = [
  ['saving a task', () => saveTask(null, form)],
  ['saving an event', () => createEvent('acc', { summary: 'Plan' })],
  ['checking availability', () => checkAvailability('acc', { start: 's', end: 'e', guests: [], calendarIds: [] })],
  ['snoozing a reminder', () => changeFollowUp('f1', { dueAt: '2030-01-01T09:00:00.000Z' })],
];

const failureOf = (run: () => Promise<unknown>) =>
  run().then(
    () => undefined,
    (e: unknown) => e,
  );

describe('a failed request tells', () => {
  test.each(requests)("%s, refused: the engine's sentence", async (_, run) => {
    expect(engineFailureText(await failureOf(run), 'Could not save.')).toBe(refusal);
  });

  test("the page's own sentence as it is, such as a time that does not exist", () => {
    expect(engineFailureText(new Error('Choose another time.'), 'Could not save.')).toBe('Choose another time.');
    expect(engineFailureText('odd', 'Could not save.')).toBe('Could not save.');
  });

  describe('with the engine gone', () => {
    beforeAll(async () => {
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    });

    test.each(requests)("%s: the page's sentence for an engine it cannot reach", async (_, run) => {
      const e = await failureOf(run);
      expect(e).toBeDefined();
      expect(engineFailureText(e, 'Could not save.')).toBe(unreachableText);
    });
  });
});
