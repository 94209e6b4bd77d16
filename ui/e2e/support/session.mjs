// What the browser tests share: waiting for a condition, and one engine and browser per test.
import assert from 'node:assert/strict';
import { afterEach, beforeEach } from 'node:test';
import { openBrowser } from './browser.mjs';
import { startEngine } from './engine.mjs';

/** Polls `check` until it returns a truthy value or `ms` pass. */
export async function eventually(check, ms = 10_000, what = 'condition') {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > until) assert.fail(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * One engine and one browser profile per test; `origin()` names the served pages once they are
 * served. Answers { engine, browser, page }, filled before each test.
 */
export function useSession(origin, options = {}, { timeout } = {}) {
  const s = {};
  beforeEach(async () => {
    s.engine = await startEngine({ origins: origin() });
    s.browser = await openBrowser({ engine: { url: s.engine.url, token: s.engine.token }, ...options });
    s.page = s.browser.page;
    if (timeout) s.page.setDefaultTimeout(timeout);
  });
  afterEach(async () => {
    await s.browser?.close();
    await s.engine?.stop();
  });
  return s;
}
