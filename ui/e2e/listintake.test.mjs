// Taking in the conversation list, in a real browser against a real engine with a front that
// holds or cuts the list answers part of the way: the first rows show from a short answer while
// the whole list is on its way, the whole list replaces them whatever changed in between, and an
// answer that does not complete never stays up as the list.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { rowsAsked, startFront, writePieces } from './support/front.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

const s = {};
before(async () => {
  s.pages = await servePages(resolve(import.meta.dirname, '../build'));
  s.engine = await startEngine({ origins: s.pages.origin });
  s.front = await startFront(s.engine.url, s.pages.origin);
  s.browser = await openBrowser({ engine: { url: s.front.url, token: s.engine.token } });
  s.page = s.browser.page;
  s.page.setDefaultTimeout(10_000);
});
after(async () => {
  await s.browser?.close();
  await s.front?.close();
  await s.engine?.stop();
  await s.pages?.close();
});

const partFailedText = "This part of Brisel couldn't be loaded. Try opening it again, or restart Brisel if it keeps happening.";
const unreachable = "Couldn't reach the mail engine. Try again, or restart Brisel if it keeps happening.";

function conversations(n, prefix) {
  const now = Date.now();
  return Array.from({ length: n }, (_, i) => ({
    id: `${prefix}${i}`,
    accountId: 'a2',
    mailboxIds: ['a2-inbox'],
    subject: `Conversation ${prefix}${i} “quoted”, [bracketed] {braced}`,
    snippet: 'Zoë wrote: a line with \\ backslashes, "quotes" and ✉️ that stands for the first words.',
    participants: [{ name: `Sender ${i % 97}`, email: `s${i % 97}@example.org` }],
    lastDate: new Date(now - i * 3_600_000).toISOString(),
    unread: i % 3 === 0,
    starred: true,
    hasAttachments: false,
  }));
}

/** The list answer of `rows` and the byte offset in the middle of row `at`. */
function answerOf(rows, at) {
  const bytes = Buffer.from(JSON.stringify(rows));
  return { bytes, middle: bytes.indexOf(`{"id":"${rows[at].id}"`) + 40 };
}

const ends = {
  rest: (res, bytes, upTo) => res.end(bytes.subarray(upTo)),
  cut: (res) => res.destroy(),
  early: (res, bytes, upTo) => res.end(bytes.subarray(upTo, upTo + 100)),
};

/**
 * Answers the list of folder `key` with `rows`, a short answer of its first rows at once. After
 * `hold(bytes, upTo)` every request of the whole list (the page also reloads the list when the
 * engine reports changes) gets the bytes up to `upTo` and waits; `finish(end)` ends the waiting
 * ones and every later one that way (one of `ends`).
 */
function serveList(key, rows) {
  let plan = null;
  const held = [];
  s.front.answer(
    (url) => url.pathname === '/threads' && url.searchParams.get('key') === key,
    (req, res, head) => {
      head(res);
      const url = new URL(req.url, s.front.url);
      if (url.searchParams.has('limit')) {
        res.end(JSON.stringify(rowsAsked(url, rows)));
        return;
      }
      if (!plan) {
        writePieces(res, Buffer.from(JSON.stringify(rows)));
        res.end();
        return;
      }
      res.write(plan.bytes.subarray(0, plan.upTo));
      if (plan.end) plan.end(res, plan.bytes, plan.upTo);
      else held.push(res);
    },
  );
  return {
    hold: (bytes, upTo) => (plan = { bytes, upTo }),
    held: () => eventually(() => held.length > 0, 10_000, `the held ${key} list`),
    finish(end) {
      plan.end = end;
      for (const res of held.splice(0)) end(res, plan.bytes, plan.upTo);
    },
  };
}

/** What the list column shows: the rendered ids and the number of rows it says it holds. */
const listShows = () =>
  s.page.getByTestId('thread-list').evaluate((el) => ({
    ids: [...el.querySelectorAll('button[data-thread-id]')].map((b) => b.dataset.threadId),
    size: Number(el.querySelector('li[aria-setsize]')?.getAttribute('aria-setsize') ?? 0),
    text: el.textContent,
  }));

async function chooseFolder(name) {
  await s.page.locator('button[aria-controls="folder-menu"]').click();
  await s.page.locator('#folder-menu').getByRole('button', { name: new RegExp(`^${name}`) }).click();
}

describe('a long list taken in', () => {
  const inbox = conversations(3_000, 'g');

  test('shows the first rows of its short answer while the whole list is held back, then the whole list', async () => {
    const list = serveList('inbox', inbox);
    const { bytes, middle } = answerOf(inbox, 300);
    list.hold(bytes, middle);
    await s.page.goto(`${s.pages.origin}/`);
    await list.held();
    await s.page.locator('button[data-thread-id="g0"]').waitFor();
    const early = await listShows();
    // The 300 whole rows of the held answer are not shown: they come with the rest.
    assert.equal(early.size, 50);
    assert.ok(!/Loading…|No messages/.test(early.text), early.text);
    assert.deepEqual(early.ids, inbox.slice(0, early.ids.length).map((t) => t.id));

    list.finish(ends.rest);
    await eventually(async () => (await listShows()).size === 3_000, 10_000, 'the whole list');
    await s.page.getByTestId('thread-list').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await s.page.locator('button[data-thread-id="g2999"]').waitFor();
  });

  const broken = [
    { name: 'the connection is cut', folder: 'Starred', key: 'starred', end: ends.cut },
    { name: 'the answer ends before the list does', folder: 'Unread', key: 'unread', end: ends.early },
  ];
  for (const c of broken) {
    test(`an answer that stops part of the way (${c.name}) puts the earlier list back and says so`, async () => {
      await s.page.getByTestId('thread-list').evaluate((el) => (el.scrollTop = 0));
      const rows = conversations(2_000, `${c.key}-`);
      const list = serveList(c.key, rows);
      const { bytes, middle } = answerOf(rows, 200);
      list.hold(bytes, middle);
      await chooseFolder(c.folder);
      await list.held();
      await s.page.locator(`button[data-thread-id="${c.key}-0"]`).waitFor();
      assert.equal((await listShows()).size, 50);

      list.finish(c.end);
      await s.page.getByText(unreachable).waitFor();
      await eventually(async () => (await listShows()).size === 3_000, 5_000, 'the earlier list back');
      const shown = await listShows();
      assert.equal(shown.ids[0], 'g0');
      assert.ok(!shown.ids.some((id) => id.startsWith(c.key)), shown.ids.join());
    });
  }
});

describe('a change between the first rows and the whole list', () => {
  // The first rows come from a short answer of the list as it was; the whole list, held until
  // they are on screen, is the list as it is now; the lists asked for after it (the page reloads
  // the list when its engine reports a change, made once the whole list is checked), held until
  // the reload is seen, are newer still. Each list shown is one answer as it came: nothing of an older one stays, no row
  // is lost or doubled.
  const before = conversations(600, 'h');
  const added = conversations(1, 'new');
  const cases = [
    { name: 'nothing changed', whole: before, later: before },
    { name: 'a new conversation on top', whole: [...added, ...before], later: [...added, ...before] },
    { name: 'the top conversation gone', whole: before.slice(1), later: before.slice(1) },
    { name: 'one of the first rows moved down the list', whole: [...before.filter((t) => t.id !== 'h2'), before[2]], later: before },
    { name: 'the list now shorter than the first rows', whole: before.slice(0, 10), later: before.slice(0, 10) },
    { name: 'a newer change after the whole list', whole: before, later: [...added, ...before.slice(3)] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      let release, releaseLater;
      const released = new Promise((r) => (release = r));
      const laterReleased = new Promise((r) => (releaseLater = r));
      const asked = [];
      const stop = s.front.answer(
        (url) => url.pathname === '/threads' && url.searchParams.get('key') === 'inbox',
        async (req, res, head) => {
          const url = new URL(req.url, s.front.url);
          const kind = url.searchParams.has('limit') ? 'first rows' : 'whole';
          asked.push(kind);
          const first = asked.filter((k) => k === 'whole').length === 1;
          if (kind === 'whole') await (first ? released : laterReleased);
          head(res);
          const rows = kind === 'first rows' ? before : first ? c.whole : c.later;
          writePieces(res, Buffer.from(JSON.stringify(rowsAsked(url, rows))), 8_192);
          res.end();
        },
      );
      const page = await s.browser.context.newPage();
      page.setDefaultTimeout(10_000);
      const shows = () =>
        page.getByTestId('thread-list').evaluate((el) => ({
          ids: [...el.querySelectorAll('button[data-thread-id]')].map((b) => b.dataset.threadId),
          size: Number(el.querySelector('li[aria-setsize]')?.getAttribute('aria-setsize') ?? 0),
        }));
      const isList = (shown, list) =>
        shown.size === list.length && shown.ids.length > 0 && shown.ids.every((id, i) => id === list[i].id);
      try {
        await page.goto(`${s.pages.origin}/`);
        await page.locator('button[data-thread-id="h0"]').waitFor();
        await eventually(() => asked.includes('whole'), 10_000, 'the whole list asked for');
        const first = await shows();
        assert.ok(isList(first, before.slice(0, 50)), JSON.stringify(first));

        release();
        await eventually(async () => isList(await shows(), c.whole), 10_000, 'the whole list as it is now');
        const { body: t1 } = await s.engine.request('GET', '/threads/t1');
        assert.equal((await s.engine.request('PATCH', '/threads/t1', { starred: !t1.starred })).status, 204);
        await eventually(() => asked.filter((k) => k === 'whole').length > 1, 10_000, 'the list reloaded');
        assert.ok(isList(await shows(), c.whole), 'the whole list stays while the reload is on its way');
        releaseLater();
        await eventually(async () => isList(await shows(), c.later), 10_000, 'the newest list');
        assert.deepEqual(asked.slice(0, 2), ['first rows', 'whole']);
        assert.equal(asked.filter((k) => k === 'first rows').length, 1);
      } finally {
        release();
        releaseLater();
        await page.close();
        stop();
      }
    });
  }
});

describe('a change made before the event stream is up', () => {
  // The engine reports a change only on a stream it has registered, which it has once it has
  // answered it. Here the stream is held while the list changes after its first rows were read,
  // so no event tells of the change: the whole list, asked for once the stream is up, shows it.
  test('reaches the whole list, asked for only after the stream is up', async () => {
    let rows = conversations(600, 'k');
    const asked = [];
    const stop = s.front.answer(
      (url) => url.pathname === '/threads' && url.searchParams.get('key') === 'inbox',
      (req, res, head) => {
        const url = new URL(req.url, s.front.url);
        asked.push(url.searchParams.has('limit') ? 'first rows' : 'whole');
        head(res);
        writePieces(res, Buffer.from(JSON.stringify(rowsAsked(url, rows))), 8_192);
        res.end();
      },
    );
    const page = await s.browser.context.newPage();
    page.setDefaultTimeout(10_000);
    let release;
    const released = new Promise((r) => (release = r));
    let held = false;
    await page.route(`${s.front.url}/events`, async (route) => {
      if (!held) {
        held = true;
        await released;
      }
      await route.continue();
    });
    const shows = () =>
      page.getByTestId('thread-list').evaluate((el) => ({
        ids: [...el.querySelectorAll('button[data-thread-id]')].map((b) => b.dataset.threadId),
        size: Number(el.querySelector('li[aria-setsize]')?.getAttribute('aria-setsize') ?? 0),
      }));
    try {
      await page.goto(`${s.pages.origin}/`);
      await page.locator('button[data-thread-id="k0"]').waitFor();
      rows = [...conversations(1, 'new'), ...rows];
      const askedWhileHeld = [...asked];
      release();
      await eventually(
        async () => {
          const shown = await shows();
          return shown.size === rows.length && shown.ids[0] === 'new0' && shown.ids[1] === 'k0';
        },
        10_000,
        'the changed list',
      );
      assert.deepEqual(askedWhileHeld, ['first rows']);
      assert.deepEqual(asked.slice(0, 2), ['first rows', 'whole']);
    } finally {
      release();
      await page.close();
      stop();
    }
  });
});

describe("the start's list", () => {
  // A large list arriving while the modules load would be taken in before them, piece by piece,
  // on the page's thread: the page asks for its first rows once its modules are in, and only
  // then for the whole list.
  test("is asked for by the page after its modules have loaded, its first rows first", async () => {
    const order = [];
    let release;
    const modulesHeld = new Promise((r) => (release = r));
    const stop = s.front.answer(
      (url) => url.pathname === '/threads' && url.searchParams.get('key') === 'inbox',
      (req, res, head) => {
        const url = new URL(req.url, s.front.url);
        order.push(url.searchParams.has('limit') ? 'first rows' : 'list');
        release();
        head(res);
        res.end(JSON.stringify(rowsAsked(url, conversations(60, 'd'))));
      },
    );
    // The modules are held until the list is asked for, or for three seconds: a list asked for
    // by the document itself comes while they are held, and the order shows it.
    await s.page.route('**/_app/**', async (route) => {
      await Promise.race([modulesHeld, new Promise((r) => setTimeout(r, 3_000))]);
      if (!order.includes('module')) order.push('module');
      await route.continue();
    });
    try {
      await s.page.goto(`${s.pages.origin}/`);
      await s.page.locator('button[data-thread-id="d0"]').waitFor();
      await eventually(() => order.includes('list'), 10_000, 'the whole list asked for');
      assert.deepEqual(order.slice(0, 3), ['module', 'first rows', 'list']);
    } finally {
      await s.page.unroute('**/_app/**');
      stop();
    }
  });

  test("a refusal is reported in the engine's own words", async () => {
    const lists = [];
    const stop = s.front.answer(
      (url) => url.pathname === '/threads' && url.searchParams.get('key') === 'inbox',
      (req, res) => {
        lists.push(req.url);
        res.writeHead(503, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': s.pages.origin });
        res.end(JSON.stringify({ error: 'The mail store is being repaired.' }));
      },
    );
    try {
      await s.page.goto(`${s.pages.origin}/`);
      await s.page.getByText('The mail store is being repaired.').waitFor();
      assert.equal(await s.page.getByTestId('list-loading').count(), 0);
      assert.equal(lists.length, 1);
    } finally {
      stop();
    }
  });
});

describe("the window's parts loaded on first use", () => {
  // The built module file of the calendar view, found by a text only that view holds.
  const calendarModule = () => {
    const dir = resolve(import.meta.dirname, '../build/_app/immutable/chunks');
    const name = readdirSync(dir).find((f) => f.endsWith('.js') && readFileSync(join(dir, f), 'utf8').includes('calendar-title'));
    assert.ok(name, 'a module of its own holds the calendar view');
    return `/_app/immutable/chunks/${name}`;
  };

  // Each on a page of its own, closed at its end: a window left open on a view would go on
  // working beside the measurement below.
  test('one that cannot be loaded says so in its place, and loads when opened again', async () => {
    const stop = s.front.answer(
      (url) => url.pathname === '/threads',
      (req, res, head) => {
        head(res);
        res.end(JSON.stringify(conversations(60, 'p')));
      },
    );
    const file = calendarModule();
    const page = await s.browser.context.newPage();
    page.setDefaultTimeout(10_000);
    let refuse = true;
    const asked = [];
    await page.route(`**${file}`, (route) => {
      asked.push(refuse ? 'refused' : 'served');
      return refuse ? route.abort('connectionrefused') : route.continue();
    });
    try {
      await page.goto(`${s.pages.origin}/`);
      await page.locator('button[data-thread-id="p0"]').waitFor();
      await page.getByRole('button', { name: 'Calendar', exact: true }).click();
      await page.getByRole('alert').getByText(partFailedText).waitFor();
      refuse = false;
      await page.getByRole('button', { name: 'All inboxes', exact: true }).click();
      await page.getByRole('button', { name: 'Calendar', exact: true }).click();
      await page.getByTestId('calendar-title').waitFor();
      assert.equal(await page.getByText(partFailedText).count(), 0);
      assert.equal(asked.at(-1), 'served');
    } finally {
      await page.close();
      stop();
    }
  });

  test('are fetched once the first rows are shown, so opening one asks for nothing more', async () => {
    const stop = s.front.answer(
      (url) => url.pathname === '/threads',
      (req, res, head) => {
        head(res);
        res.end(JSON.stringify(conversations(60, 'q')));
      },
    );
    const file = calendarModule();
    const page = await s.browser.context.newPage();
    page.setDefaultTimeout(10_000);
    const fetched = [];
    const seen = (req) => new URL(req.url()).pathname === file && fetched.push(req.url());
    page.on('request', seen);
    try {
      await page.goto(`${s.pages.origin}/`);
      await page.locator('button[data-thread-id="q0"]').waitFor();
      await eventually(() => fetched.length === 1, 10_000, 'the calendar fetched in the background');
      await page.getByRole('button', { name: 'Calendar', exact: true }).click();
      await page.getByTestId('calendar-title').waitFor();
      assert.equal(fetched.length, 1);
    } finally {
      await page.close();
      stop();
    }
  });
});

describe('twenty thousand conversations streamed as the engine streams them', () => {
  test('first rows and the whole list painted (reported, not asserted)', async (t) => {
    const now = Date.now();
    const spacing = Math.floor((365 * 24 * 3_600_000) / 20_000);
    const rows = conversations(20_000, 'y').map((r, i) => ({ ...r, lastDate: new Date(now - i * spacing).toISOString() }));
    const body = Buffer.from(JSON.stringify(rows));
    const stop = s.front.answer(
      (url) => url.pathname === '/threads',
      (req, res, head) => {
        head(res);
        const url = new URL(req.url, s.front.url);
        writePieces(res, url.searchParams.has('limit') ? Buffer.from(JSON.stringify(rowsAsked(url, rows))) : body);
        res.end();
      },
    );
    const page = await s.browser.context.newPage();
    try {
      await page.addInitScript(() => {
        const mark = (name, found, then = () => {}) => {
          const seen = new MutationObserver(() => {
            if (!found()) return;
            seen.disconnect();
            requestAnimationFrame(() => {
              window[name] = performance.now();
              then();
            });
          });
          seen.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-setsize'] });
        };
        mark('__firstRows', () => document.querySelector('button[data-thread-id]'));
        mark('__wholeList', () => document.querySelector('li[aria-setsize="20000"]'), () => console.log('whole list painted'));
        performance.setResourceTimingBufferSize(10_000);
        window.__longTasks = [];
        new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => [e.startTime, e.duration]))).observe({ type: 'longtask' });
      });
      // Nothing is asked of the page until the whole list is painted: the test driver's first
      // question loads its own scripts into the page, tens of milliseconds of the page's time.
      const painted = page.waitForEvent('console', { predicate: (m) => m.text() === 'whole list painted', timeout: 20_000 });
      await page.goto(`${s.pages.origin}/`, { waitUntil: 'commit' });
      await painted;
      const figures = await page.evaluate(() => {
        const lists = performance.getEntriesByType('resource').filter((e) => /\/threads\?/.test(e.name));
        const short = lists.find((e) => e.name.includes('limit='));
        const whole = lists.find((e) => !e.name.includes('limit='));
        const tasks = window.__longTasks.filter(([start]) => start < window.__wholeList);
        return {
          first: window.__firstRows,
          whole: window.__wholeList,
          asked: short.startTime,
          answered: whole.responseEnd,
          longest: Math.max(0, ...tasks.map(([, d]) => d)),
          betweenLongest: Math.max(0, ...tasks.filter(([start]) => start > window.__firstRows).map(([, d]) => d)),
        };
      });
      const f = (n) => n.toFixed(0);
      t.diagnostic(
        `20000 conversations (${(body.length / 1e6).toFixed(1)} MB) streamed in 64 KiB pieces: first rows asked for at ${f(figures.asked)} ms, ` +
          `first rows painted at ${f(figures.first)} ms, ` +
          `whole answer complete at ${f(figures.answered)} ms, whole list painted at ${f(figures.whole)} ms; longest task ${f(figures.longest)} ms, ` +
          `longest after the first rows ${f(figures.betweenLongest)} ms`,
      );
    } finally {
      stop();
      await page.close();
    }
  });
});
