// An engine that ends at start-up, as the desktop program relays it: the window says why in the
// engine's own words, never an empty mailbox, and offers no "Try again" that could not help.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { engineInLockedKeyring, secondEngineOn, startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let first;

before(async () => {
  pages = await servePages(buildDir);
  first = await startEngine({ origins: pages.origin });
});

after(async () => {
  await first?.stop();
  await pages?.close();
});

// why the engine ended | how it is brought about | the engine's sentence
const cases = [
  {
    why: 'a locked keyring',
    run: engineInLockedKeyring,
    sentence:
      "This computer's keyring is locked, so Brisel cannot read the key to its mail. Unlock the keyring and start Brisel again.",
  },
  {
    why: 'another engine on the mail folder',
    run: () => secondEngineOn(first),
    sentence: () =>
      `The mail folder ${first.dataDir} is in use by another Brisel engine (process ${first.pid}). Quit Brisel first.`,
  },
];

for (const c of cases) {
  test(`an engine ended at start-up by ${c.why} is shown in its own words, not as "No accounts yet"`, async () => {
    const { code, reason } = await c.run();
    assert.equal(code, 1);
    assert.equal(reason, typeof c.sentence === 'function' ? c.sentence() : c.sentence);

    const browser = await openBrowser({ answers: { engine: { error: reason } } });
    try {
      const page = browser.page;
      await page.goto(`${pages.origin}/`);
      const list = page.getByTestId('thread-list');
      await list.getByRole('alert').getByText(reason).waitFor();
      assert.equal(await list.getByText('No accounts yet').count(), 0);
      assert.equal(await list.getByRole('button', { name: 'Add account' }).count(), 0);
      // Where the list is not shown, the error line says it, without a way to try again that
      // could not work.
      await page.getByRole('button', { name: 'Hide sidebar' }).click();
      const bar = page.getByTestId('error-bar');
      await bar.getByText(reason).waitFor();
      assert.equal(await bar.getByRole('button', { name: 'Try again' }).count(), 0);
      // With the list back, the reason stands once: the error line leaves it to the list.
      await page.getByRole('button', { name: 'Show sidebar' }).click();
      await bar.waitFor({ state: 'detached' });
      await list.getByRole('alert').getByText(reason).waitFor();
    } finally {
      await browser.close();
    }
    // The first engine on that folder kept serving throughout.
    assert.equal((await first.request('GET', '/accounts')).status, 200);
  });
}
