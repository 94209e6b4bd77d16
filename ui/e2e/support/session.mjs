// What the browser tests share: waiting for a condition, one engine and browser per test, or one
// of each (with the built pages served) for a whole file.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';
import { openBrowser } from './browser.mjs';
import { startEngine } from './engine.mjs';
import { servePages } from './server.mjs';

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
 * Resolves once the page has taken in the answers it had already received and every request that
 * work makes has gone out, so that a check that something was not asked for is not made before
 * it could have been. The page's answers are taken in in the order they arrive: a first request of
 * its own, made now, is answered after them; a second, made then, goes out after any request
 * taking them in made, and the browser hands requests to the test in the order they go out.
 */
export async function pageCaughtUp(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 2; i++) await (await fetch(`${location.origin}/caught-up`, { cache: 'no-store' })).arrayBuffer();
  });
}

/**
 * Opens `url` with `storage` (items of the page's localStorage) and `globals` (properties of its
 * window) already in place when the page's own scripts start: a page opened first and set up
 * afterwards would act at start on what an earlier test left.
 */
export async function openSetUp(page, url, { storage = {}, globals = {} } = {}) {
  const setUp = await page.addInitScript(
    ([storage, globals]) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      Object.assign(window, globals);
    },
    [storage, globals],
  );
  try {
    await page.goto(url);
  } finally {
    await setUp.dispose();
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

/**
 * The built pages served, one engine on demo data and one browser profile, shared by every test
 * of a file; `options` go to openBrowser, and `prepare(s)` runs once the browser is open (the
 * file's own init scripts). Answers { pages, engine, browser, page }, filled before the first test.
 */
export function useFileSession(options = {}, { timeout = 10_000, prepare } = {}) {
  const s = {};
  before(async () => {
    s.pages = await servePages(resolve(import.meta.dirname, '../../build'));
    s.engine = await startEngine({ origins: s.pages.origin });
    s.browser = await openBrowser({ engine: { url: s.engine.url, token: s.engine.token }, ...options });
    s.page = s.browser.page;
    s.page.setDefaultTimeout(timeout);
    await prepare?.(s);
  });
  after(async () => {
    await s.browser?.close();
    await s.engine?.stop();
    await s.pages?.close();
  });
  return s;
}
