// The desktop program's refusal of `engine` is what the window shows when the engine did not start.
import { afterEach, expect, test, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

/** Fresh engine client modules in a page whose desktop program answers `engine` with `answers`, in turn. */
async function pageWith(answers: Array<() => Promise<unknown>>) {
  let asked = 0;
  vi.stubGlobal(
    'window',
    Object.assign(new EventTarget(), {
      __VELMORA__: { invoke: async () => answers[asked++](), listen: async () => () => {}, emit: async () => {} },
    }),
  );
  const client = await import('./client');
  const { engineStart } = await import('./startFailure.svelte');
  const { reportText } = await import('./report');
  return { client, engineStart, reportText };
}

const inUse = 'The mail folder /home/u/.local/share/dev.velmora.local is in use by another Brisel engine (process 7). Quit Brisel first.';

test.each([
  // The engine's own reason, as the desktop program relays it, is shown as it is.
  [inUse, inUse],
  // The desktop program's own words, when the engine gave none, become sentences with a remedy.
  ['engine exited before it was ready', "Brisel's mail engine stopped while starting. Quit Brisel and open it again."],
  ['mail engine startup timed out', "Brisel's mail engine is taking too long to start. Quit Brisel and open it again."],
])('a refusal %j is shown as %j', async (refusal, shown) => {
  const { client, engineStart, reportText } = await pageWith([() => Promise.reject(refusal)]);
  const failure = await client.engineInfo().then(
    () => null,
    (e: unknown) => e,
  );
  expect(failure).toBeInstanceOf(client.EngineStartError);
  expect(reportText(failure)).toBe(shown);
  expect(engineStart.failed).toBe(shown);
});

test('an engine that answers later clears the failure', async () => {
  const info = { url: 'http://127.0.0.1:9', token: 'T' };
  const { client, engineStart } = await pageWith([() => Promise.reject('mail engine startup timed out'), () => Promise.resolve(info)]);
  await expect(client.engineInfo()).rejects.toBeInstanceOf(client.EngineStartError);
  expect(engineStart.failed).not.toBe('');
  await expect(client.engineInfo()).resolves.toEqual(info);
  expect(engineStart.failed).toBe('');
});
