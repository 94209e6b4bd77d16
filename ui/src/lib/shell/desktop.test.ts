import { afterEach, describe, expect, test, vi } from 'vitest';
import { isExpectedAddress, type DesktopEvent } from './desktop';

describe('addresses from outside', () => {
  const hosts = ['accounts.example.com'];
  const cases: [string, boolean][] = [
    ['https://accounts.example.com/o/auth?x=1', true],
    ['https://ACCOUNTS.example.com/', true],
    ['http://accounts.example.com/', false],
    ['https://user@accounts.example.com/', false],
    ['https://user:pw@accounts.example.com/', false],
    ['https://accounts.example.com.evil.test/', false],
    ['https://evil.test/?accounts.example.com', false],
    ['https://sub.accounts.example.com/', false],
    ['javascript:alert(1)', false],
    ['mailto:a@accounts.example.com', false],
    ['not a url', false],
  ];
  for (const [url, ok] of cases) {
    test(`${url} is ${ok ? 'opened' : 'refused'}`, () => {
      expect(isExpectedAddress(url, hosts)).toBe(ok);
    });
  }
});

describe('quitting', () => {
  // The program's side of the bridge: its listeners of each event, and what the page emitted.
  function standInProgram() {
    const handlers = new Map<string, Set<(e: DesktopEvent) => void>>();
    const emitted: string[] = [];
    const payloads: unknown[] = [];
    vi.stubGlobal('window', {
      __VELMORA__: {
        listen: async (event: string, handler: (e: DesktopEvent) => void) => {
          if (!handlers.has(event)) handlers.set(event, new Set());
          handlers.get(event)!.add(handler);
          return () => handlers.get(event)!.delete(handler);
        },
        emit: async (event: string, payload?: unknown) => {
          emitted.push(event);
          payloads.push(payload);
        },
      },
    });
    return {
      emitted,
      listeners: (event: string) => handlers.get(event)?.size ?? 0,
      payloads,
      raise: (event: string) => handlers.get(event)?.forEach((h) => h({ event, payload: null })),
      quit: (payload: unknown = null) => handlers.get('quit-requested')?.forEach((h) => h({ event: 'quit-requested', payload })),
    };
  }
  afterEach(() => vi.unstubAllGlobals());

  test('the page answers once, after every registered task has ended, and stops listening with the last one gone', async () => {
    vi.resetModules();
    const program = standInProgram();
    const { beforeQuit } = await import('./desktop');
    let endSave!: () => void;
    let endSend!: () => void;
    const stopSave = await beforeQuit(() => new Promise<void>((r) => (endSave = r)));
    const stopSend = await beforeQuit(() => new Promise<void>((r) => (endSend = r)));
    expect(program.listeners('quit-requested')).toBe(1);
    program.quit();
    endSend();
    await new Promise((r) => setTimeout(r, 0));
    expect(program.emitted).toEqual([]);
    endSave();
    await vi.waitFor(() => expect(program.emitted).toEqual(['quit-ready']));
    stopSave();
    expect(program.listeners('quit-requested')).toBe(1);
    stopSend();
    await vi.waitFor(() => expect(program.listeners('quit-requested')).toBe(0));
  });

  // What the page answers after its tasks: each task may hold the quit while it works, and one
  // that keeps something it could not save keeps the program running.
  type Task = (hold: () => void, keep: unknown) => Promise<unknown>;
  const answers: [string, Task[], string[]][] = [
    ['tasks that end quit', [async () => undefined, async () => 'saved'], ['quit-ready']],
    ['a task that failed does not hold the program', [async () => { throw new Error('gone'); }], ['quit-ready']],
    ['tasks that hold say so once, before their answer', [async (hold) => hold(), async (hold) => hold()], ['quit-held', 'quit-ready']],
    ['one task keeping something unsaved keeps the program running', [async () => undefined, async (hold, keep) => (hold(), keep)], ['quit-held', 'quit-cancelled']],
  ];
  test.each(answers)('%s', async (_, tasks, emitted) => {
    vi.resetModules();
    const program = standInProgram();
    const desktop = await import('./desktop');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stops = await Promise.all(tasks.map((t) => desktop.beforeQuit((hold) => t(hold, new desktop.KeepRunning('Kept.', 'Why.')))));
    program.quit();
    await vi.waitFor(() => expect(program.emitted.at(-1)).toMatch(/^quit-(ready|cancelled)$/));
    expect(program.emitted).toEqual(emitted);
    stops.forEach((stop) => stop());
    warn.mockRestore();
  });

  test('the answer that keeps the program running carries the sentence and why, for the terminal', async () => {
    vi.resetModules();
    const program = standInProgram();
    const desktop = await import('./desktop');
    await desktop.beforeQuit(async () => new desktop.KeepRunning('Not saved.', 'The server is away.'));
    program.quit();
    await vi.waitFor(() => expect(program.emitted).toEqual(['quit-cancelled']));
    expect(program.payloads).toEqual([{ sentence: 'Not saved.', reason: 'The server is away.' }]);
  });

  // A try the program makes by itself after its terminal hung up asks quietly; holding for the open
  // message says so, once, even after a hold for something else.
  const asked: [string, unknown, boolean][] = [
    ['a quit from the window', null, false],
    ['a try after the terminal hung up', { quietly: true }, true],
  ];
  test.each(asked)('%s reaches the tasks as it was asked', async (_, payload, quietly) => {
    vi.resetModules();
    const program = standInProgram();
    const desktop = await import('./desktop');
    const heard: boolean[] = [];
    await desktop.beforeQuit(async (hold, q) => {
      heard.push(q);
      hold();
      hold(true);
      hold(true);
    });
    program.quit(payload);
    await vi.waitFor(() => expect(program.emitted.at(-1)).toBe('quit-ready'));
    expect(heard).toEqual([quietly]);
    expect(program.emitted).toEqual(['quit-held', 'quit-held', 'quit-ready']);
    expect(program.payloads.slice(0, 2)).toEqual([undefined, { message: true }]);
  });

  test("the quit after the terminal's discard waits until the message is dropped", async () => {
    vi.resetModules();
    const program = standInProgram();
    const desktop = await import('./desktop');
    let dropped!: () => void;
    await desktop.beforeQuit(async () => undefined);
    await desktop.onQuitDiscard(() => new Promise<void>((r) => (dropped = r)));
    program.raise('quit-discard');
    program.quit();
    await vi.waitFor(() => expect(program.emitted).toEqual(['quit-held']));
    await new Promise((r) => setTimeout(r, 0));
    expect(program.emitted).toEqual(['quit-held']);
    dropped();
    await vi.waitFor(() => expect(program.emitted).toEqual(['quit-held', 'quit-ready']));
  });
});
