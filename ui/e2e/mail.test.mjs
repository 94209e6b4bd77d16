// The built pages in a real browser against a real engine on demo data.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { reservePort, startEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually, pageCaughtUp, useSession as useSharedSession } from './support/session.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
before(async () => {
  pages = await servePages(buildDir);
});
after(async () => {
  await pages.close();
});

const useSession = (options) => useSharedSession(() => pages.origin, options);

const row = (page, id) => page.locator(`button[data-thread-id="${id}"]`);
const unreadOf = (page, id) => row(page, id).getAttribute('data-unread');

/** Runs a conversation shortcut on the row under the pointer. */
async function shortcutOn(page, id, keys) {
  await row(page, id).hover();
  await page.keyboard.press(keys);
}

async function openInbox(s) {
  await s.page.goto(`${pages.origin}/`);
  await row(s.page, 't1').waitFor();
}

/**
 * Opens the inbox on a fake clock that stands still from the page's start, so that only the test
 * moves it: left running it also follows the real clock, and a slow moment of a loaded machine
 * would add to the time the test gives. The move requests the page makes are kept in the page as
 * it makes them.
 */
async function openInboxOnStoppedClock(s) {
  // Stopped before the page is opened, the clock is not yet running in any page that could have
  // passed the time it stops at.
  await s.page.clock.pauseAt(Date.now());
  await s.page.addInitScript(() => {
    const send = window.fetch;
    window.__moves = [];
    window.fetch = (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      if (init?.method === 'POST' && /\/threads\/[^/]+\/move$/.test(url)) window.__moves.push(url);
      return send(input, init);
    };
  });
  await openInbox(s);
}

/** Opens one of the all-accounts folders through the folder menu. */
async function openFolder(page, name) {
  await page.locator('button[aria-controls="folder-menu"]').click();
  await page.locator('#folder-menu button', { hasText: name }).first().click();
}

/** The move requests the page has made so far; the timers the clock ran have made theirs. */
const movesSent = (page) => page.evaluate(() => window.__moves);

describe('page shell', () => {
  const s = useSession();

  test('both routes boot under the production policy without errors', async () => {
    await openInbox(s);
    assert.deepEqual(await s.browser.violations(), []);
    // The mail fonts are installed once and point at the page's own origin.
    const fontFaces = await s.page.evaluate(
      () => [...document.querySelectorAll('head style')].map((e) => e.textContent).join('\n').match(/@font-face/g)?.length ?? 0,
    );
    assert.equal(fontFaces, 76);
    // The launcher count is the unread conversations of every inbox.
    const inboxUnread = (await s.engine.request('GET', '/mailboxes')).body
      .filter((m) => m.role === 'inbox')
      .reduce((sum, m) => sum + m.unread, 0);
    await eventually(
      async () => (await s.browser.calls()).some((c) => c.command === 'shell:set_badge_count' && c.args.count === inboxUnread),
      5_000,
      'the badge',
    );
    await s.page.goto(`${pages.origin}/notch`);
    await s.page.locator('[data-testid="notch"]').waitFor();
    assert.equal(await s.page.evaluate(() => document.documentElement.dataset.notch), 'true');
    assert.deepEqual(await s.browser.violations(), []);
    assert.deepEqual(s.browser.problems, []);
    // The notch page never asks for the engine.
    assert.deepEqual(
      (await s.browser.calls()).filter((c) => c.command === 'engine'),
      [],
    );
  });
});

describe('start-up', () => {
  const s = useSession();

  test('the first list is asked for once, with a loading state until it comes', async () => {
    const lists = [];
    let release;
    const held = new Promise((r) => (release = r));
    await s.page.route(
      (url) => url.pathname === '/threads',
      async (route) => {
        lists.push(route.request().url());
        await held;
        await route.continue();
      },
    );
    // What else the start asks for, and the event stream's connecting, after which the page reads
    // again what it had read before.
    const answered = (path) => s.page.waitForResponse((r) => new URL(r.url()).pathname === path);
    const others = [answered('/accounts'), answered('/mailboxes'), answered('/events')];
    await s.page.goto(`${pages.origin}/`);
    await s.page.getByTestId('list-loading').waitFor();
    await eventually(() => lists.length > 0, 5_000, 'the list request');
    assert.equal(await s.page.getByText('No messages').count(), 0);
    assert.equal(await s.page.getByText('No accounts yet').count(), 0);
    // A second start-up request would be on its way while the first is held, once the page has
    // taken in those answers; later ones come from the engine's change notices and are not the
    // page's start.
    await Promise.all(others);
    await pageCaughtUp(s.page);
    assert.equal(lists.length, 1);
    assert.match(lists[0], /\/threads\?account=all&key=inbox&q=&limit=50$/);
    release();
    await row(s.page, 't1').waitFor();
    assert.equal(await s.page.getByTestId('list-loading').count(), 0);
  });

  // The engine reports a change only on a stream it has registered, which it has once it has
  // answered it. The stream is held here while another client changes a conversation the page
  // has read already, so no event tells of it.
  test('a change made before the event stream is up still reaches the list', async () => {
    let release;
    const released = new Promise((r) => (release = r));
    let held = false;
    await s.page.route(`${s.engine.url}/events`, async (route) => {
      if (!held) {
        held = true;
        await released;
      }
      await route.continue();
    });
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't4').waitFor();
    assert.equal(await unreadOf(s.page, 't4'), 'true');
    assert.equal((await s.engine.request('PATCH', '/threads/t4', { unread: false })).status, 204);
    release();
    await eventually(async () => (await unreadOf(s.page, 't4')) === 'false', 10_000, 'the change');
  });
});

describe('theme before the first paint', () => {
  const cases = [
    { name: 'stored dark over a light system', storage: { 'velmora.theme': 'dark' }, system: 'light', theme: 'dark', windowTheme: 'dark' },
    { name: 'stored light over a dark system', storage: { 'velmora.theme': 'light' }, system: 'dark', theme: 'light', windowTheme: 'light' },
    { name: 'nothing stored follows a dark system', storage: {}, system: 'dark', theme: 'dark', windowTheme: null },
    { name: 'nothing stored follows a light system', storage: {}, system: 'light', theme: 'light', windowTheme: null },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const engine = await startEngine({ origins: pages.origin });
      const browser = await openBrowser({
        engine: { url: engine.url, token: engine.token },
        colorScheme: c.system,
        storage: c.storage,
      });
      try {
        // Recorded at the first animation frame, which comes before the first paint.
        await browser.context.addInitScript(() => {
          requestAnimationFrame(() => {
            window.__firstFrame = {
              theme: document.documentElement.dataset.theme,
              platform: document.documentElement.dataset.platform,
              background: document.body ? getComputedStyle(document.body).backgroundColor : null,
            };
          });
        });
        await browser.page.goto(`${pages.origin}/`);
        await row(browser.page, 't1').waitFor();
        const first = await browser.page.evaluate(() => window.__firstFrame);
        assert.equal(first.theme, c.theme);
        assert.equal(first.platform, 'other');
        assert.equal(first.background, c.theme === 'dark' ? 'rgb(18, 18, 18)' : 'rgb(255, 255, 255)');
        const themeCalls = (await browser.calls()).filter((x) => x.command === 'shell:set_window_theme');
        assert.deepEqual(themeCalls.at(-1)?.args, { theme: c.windowTheme });
        assert.deepEqual(browser.problems, []);
      } finally {
        await browser.close();
        await engine.stop();
      }
    });
  }
});

describe('theme switching', () => {
  const s = useSession({ colorScheme: 'dark' });
  const themeOf = (page) => page.evaluate(() => document.documentElement.dataset.theme);

  test('the page follows the system until the toggle fixes a theme', async () => {
    await openInbox(s);
    assert.equal(await themeOf(s.page), 'dark');
    await s.page.emulateMedia({ colorScheme: 'light' });
    await eventually(async () => (await themeOf(s.page)) === 'light', 5_000, 'following the system');
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await eventually(async () => (await themeOf(s.page)) === 'dark', 5_000, 'following the system back');

    await s.page.getByRole('button', { name: 'Switch to light mode' }).click();
    assert.equal(await themeOf(s.page), 'light');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('velmora.theme')), 'light');
    assert.deepEqual((await s.browser.calls()).filter((c) => c.command === 'shell:set_window_theme').at(-1).args, { theme: 'light' });
    // A fixed theme no longer follows the system.
    // A listener of the test's, added after the page's own, hears each change after the page did.
    await s.page.evaluate(() => {
      window.__schemeChanges = 0;
      matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => window.__schemeChanges++);
    });
    await s.page.emulateMedia({ colorScheme: 'light' });
    await s.page.waitForFunction(() => window.__schemeChanges === 1);
    assert.equal(await themeOf(s.page), 'light');
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await s.page.waitForFunction(() => window.__schemeChanges === 2);
    assert.equal(await themeOf(s.page), 'light');
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('optimistic mail actions', () => {
  const s = useSession();

  test('marking read shows at once, undo restores it, and the engine follows both', async () => {
    // The engine's answer is held back until the row has been seen to change.
    let release;
    const held = new Promise((r) => (release = r));
    await s.page.route(`${s.engine.url}/threads/t1`, async (route) => {
      if (route.request().method() === 'PATCH') await held;
      await route.continue();
    });
    await openInbox(s);
    assert.equal(await unreadOf(s.page, 't1'), 'true');
    await shortcutOn(s.page, 't1', 'Control+u');
    assert.equal(await unreadOf(s.page, 't1'), 'false');
    await s.page.getByTestId('undo-bar').getByText('Marked read').waitFor();
    // The bar covers none of the rail's buttons.
    const bar = await s.page.getByTestId('undo-bar').boundingBox();
    const railButtons = await s.page.getByRole('navigation', { name: 'Accounts' }).getByRole('button').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().toJSON()));
    const covered = railButtons.filter((b) => b.right > bar.x && b.left < bar.x + bar.width && b.bottom > bar.y && b.top < bar.y + bar.height);
    assert.deepEqual(covered, []);
    // Nor the list's lowest row: the list ends above the bar while it shows, and reaches the
    // bottom again once it has gone.
    const list = s.page.getByTestId('thread-list');
    const listBottom = async () => {
      const box = await list.boundingBox();
      return box.y + box.height;
    };
    await eventually(async () => (await listBottom()) <= bar.y, 5_000, 'the list above the undo bar');
    assert.equal((await s.engine.request('GET', '/threads/t1')).body.unread, true);
    release();
    await eventually(async () => (await s.engine.request('GET', '/threads/t1')).body.unread === false, 5_000, 'engine read');

    await s.page.getByRole('button', { name: 'Undo last email action' }).click();
    assert.equal(await unreadOf(s.page, 't1'), 'true');
    await eventually(async () => (await s.engine.request('GET', '/threads/t1')).body.unread === true, 5_000, 'engine unread');
    assert.equal(await s.page.getByTestId('error-bar').count(), 0);
    await s.page.getByTestId('undo-bar').waitFor({ state: 'detached' });
    const height = await s.page.evaluate(() => window.innerHeight);
    await eventually(async () => (await listBottom()) === height, 5_000, 'the list down to the window bottom');
  });

  test('archiving sends nothing for 10 s and then exactly one move', async () => {
    await openInboxOnStoppedClock(s);
    await shortcutOn(s.page, 't4', 'Control+e');
    assert.equal(await row(s.page, 't4').count(), 0);
    await s.page.getByTestId('undo-bar').getByText('Archived').waitFor();

    await s.page.clock.runFor(9_500);
    assert.deepEqual(await movesSent(s.page), []);
    await s.page.clock.runFor(1_000);
    assert.deepEqual(await movesSent(s.page), [`${s.engine.url}/threads/t4/move`]);
    const t4 = await eventually(async () => {
      const t = (await s.engine.request('GET', '/threads/t4')).body;
      return t.mailboxIds.includes('a2-archive') && t;
    }, 5_000, 'engine archive');
    assert.ok(!t4.mailboxIds.includes('a2-inbox'));
    assert.equal(await row(s.page, 't4').count(), 0);
    // Nothing later sends it again.
    await s.page.clock.runFor(60_000);
    assert.equal((await movesSent(s.page)).length, 1);
  });

  test('undoing an archive within 10 s sends nothing', async () => {
    await openInboxOnStoppedClock(s);
    await shortcutOn(s.page, 't4', 'Control+e');
    assert.equal(await row(s.page, 't4').count(), 0);
    await s.page.clock.runFor(5_000);
    await s.page.getByRole('button', { name: 'Undo last email action' }).click();
    await row(s.page, 't4').waitFor();
    await s.page.clock.runFor(20_000);
    assert.deepEqual(await movesSent(s.page), []);
    assert.ok((await s.engine.request('GET', '/threads/t4')).body.mailboxIds.includes('a2-inbox'));
  });

  // A move waits out its undo time in the page; meanwhile a search of the view it goes to finds
  // the conversation there, and one of the view it left does not, as the list itself shows them.
  // t4 is "Please review the Beacon roadmap", in the second account's inbox.
  const moves = [
    { name: 'to the inbox from the trash', before: 'trash', from: 'Trash', item: 'Move to Inbox', to: 'Inbox', label: 'Moved to Inbox' },
    { name: 'to the archive from the inbox', from: 'Inbox', item: 'Archive', to: 'Archive', label: 'Archived' },
    { name: 'to the trash from the inbox', from: 'Inbox', item: 'Move to Trash', to: 'Trash', label: 'Moved to trash' },
  ];
  for (const c of moves) {
    test(`a move ${c.name} is found by a search of where it goes, and not of where it was, before the engine has it`, async () => {
      if (c.before) await s.engine.request('POST', '/threads/t4/move', { to: c.before });
      const held = (await s.engine.request('GET', '/threads/t4')).body.mailboxIds;
      await openInboxOnStoppedClock(s);
      const search = s.page.getByRole('searchbox', { name: 'Search messages' });
      const searchIn = async (folder, text) => {
        await openFolder(s.page, folder);
        await search.fill(text);
      };
      await searchIn(c.from, 'roadmap');
      await row(s.page, 't4').waitFor();
      await s.page.evaluate((text) => (window.__chooseMenuItem = (items) => items.find((i) => i.text === text)?.id), c.item);
      await row(s.page, 't4').click({ button: 'right' });
      await s.page.getByTestId('undo-bar').getByText(c.label).waitFor();
      await row(s.page, 't4').waitFor({ state: 'detached' });

      await searchIn(c.to, 'roadmap');
      await row(s.page, 't4').waitFor();
      // A text in no conversation finds nothing there; another of its words finds it again.
      await search.fill('zebra');
      await s.page.getByText('No results').waitFor();
      await search.fill('Beacon');
      await row(s.page, 't4').waitFor();
      await searchIn(c.from, 'roadmap');
      await s.page.getByText('No results').waitFor();
      // Undone under another search of where it was: that search finds it there again.
      const answered = s.page.waitForResponse((r) => {
        const q = new URL(r.url()).searchParams;
        return q.get('account') === 'all' && q.get('q') === 'Beacon';
      });
      await search.fill('Beacon');
      await answered;
      await s.page.getByRole('button', { name: 'Undo last email action' }).click();
      await row(s.page, 't4').waitFor();
      await searchIn(c.to, 'roadmap');
      await s.page.getByText('No results').waitFor();
      assert.deepEqual(await movesSent(s.page), []);
      assert.deepEqual((await s.engine.request('GET', '/threads/t4')).body.mailboxIds, held);
      assert.deepEqual(s.browser.problems, []);
    });
  }

  test('mark all read reaches the engine and the list follows it', async () => {
    await openInbox(s);
    assert.ok((await s.page.locator('button[data-thread-id][data-unread="true"]').count()) > 0);
    // The all-inboxes entry's native menu, with its one item chosen.
    await s.page.evaluate(() => (window.__chooseMenuItem = (items) => items.find((i) => i.text === 'Mark All as Read')?.id));
    await s.page.getByRole('button', { name: 'All inboxes' }).click({ button: 'right' });
    await eventually(async () => (await s.page.locator('button[data-thread-id][data-unread="true"]').count()) === 0, 5_000, 'rows read');
    const inbox = (await s.engine.request('GET', '/threads?account=all&key=inbox&q=')).body;
    assert.deepEqual(inbox.filter((t) => t.unread), []);
  });

  test('a refused request puts the row back and shows the engine sentence', async () => {
    // The request reaches the real engine with a body it must refuse.
    await s.page.route(`${s.engine.url}/threads/t1`, (route) =>
      route.request().method() === 'PATCH' ? route.continue({ postData: '{"unread":"no"}' }) : route.continue(),
    );
    await openInbox(s);
    await shortcutOn(s.page, 't1', 'Control+u');
    const bar = s.page.getByTestId('error-bar');
    await bar.waitFor();
    assert.match(await bar.innerText(), /invalid request: invalid or oversized JSON request/);
    assert.equal(await unreadOf(s.page, 't1'), 'true');
    // The failed action leaves nothing to undo.
    assert.equal(await s.page.getByTestId('undo-bar').count(), 0);
    assert.equal((await s.engine.request('GET', '/threads/t1')).body.unread, true);
  });
});

describe('views', () => {
  const s = useSession();
  const ids = (page) => page.locator('button[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.dataset.threadId));

  test('the list follows the search text, the account and the mailbox as the engine answers them', async () => {
    await openInbox(s);
    const cases = [
      { act: () => s.page.getByPlaceholder('Search').fill('beacon roadmap'), ids: ['t4'] },
      { act: () => s.page.getByPlaceholder('Search').fill(''), ids: null },
      {
        act: async () => {
          await s.page.getByRole('button', { name: 'Inbox', exact: true }).click();
          await s.page.locator('#folder-menu').getByRole('button', { name: /^Unread/ }).click();
        },
        ids: 'unread',
      },
    ];
    for (const c of cases) {
      await c.act();
      let want = c.ids;
      if (want === null) want = (await s.engine.request('GET', '/threads?account=all&key=inbox&q=')).body.map((t) => t.id);
      if (want === 'unread') want = (await s.engine.request('GET', '/threads?account=all&key=unread&q=')).body.map((t) => t.id);
      await eventually(async () => JSON.stringify(await ids(s.page)) === JSON.stringify(want), 5_000, `list ${want}`);
    }
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('arrow keys in a view that rows leave', () => {
  const s = useSession();
  const ids = (page) => page.locator('button[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.dataset.threadId));
  const reading = (page) => page.getByTestId('subject').textContent();

  test('in Unread, ↓ and ↑ go on from where the opened row stood after it was read and left', async () => {
    await openInbox(s);
    await openFolder(s.page, 'Unread');
    const unread = (await s.engine.request('GET', '/threads?account=all&key=unread&q=')).body;
    assert.ok(unread.length >= 3, `unread conversations: ${unread.map((t) => t.id)}`);
    await eventually(async () => JSON.stringify(await ids(s.page)) === JSON.stringify(unread.map((t) => t.id)), 5_000, 'the Unread list');
    const [above, opened, below] = unread;
    // Opened, a row is read and leaves the view; the reader keeps it.
    await row(s.page, opened.id).click();
    await eventually(async () => (await row(s.page, opened.id).count()) === 0, 5_000, 'the read row left');
    await s.page.keyboard.press('ArrowDown');
    await eventually(async () => (await reading(s.page)) === below.subject, 5_000, 'the row that stood below');
    await eventually(async () => (await row(s.page, below.id).count()) === 0, 5_000, 'that one read and gone too');
    await s.page.keyboard.press('ArrowUp');
    await eventually(async () => (await reading(s.page)) === above.subject, 5_000, 'the row that stood above');
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('the open conversation', () => {
  const s = useSession();

  test('opening takes its messages once; a change on the server still reaches the reader', async () => {
    // Every answer to the page for t1's detail: whether it carried the messages.
    const detail = (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/threads/t1';
    const answers = [];
    let unanswered = 0;
    s.page.on('request', (r) => detail(r) && unanswered++);
    s.page.on('requestfailed', (r) => detail(r) && unanswered--);
    s.page.on('requestfinished', (r) => {
      if (!detail(r)) return;
      answers.push(
        r
          .response()
          .then((a) => a.json())
          .then((t) => Array.isArray(t.messages)),
      );
      unanswered--;
    });
    // Every reload the opening caused is over once another change made later has been shown and
    // no detail is still on its way: the engine's notices and the page's refreshes keep their order.
    const settled = async (unread) => {
      assert.equal((await s.engine.request('PATCH', '/threads/t4', { unread })).status, 204);
      await eventually(async () => (await unreadOf(s.page, 't4')) === String(unread), 10_000, 'the later change');
      await eventually(() => unanswered === 0, 10_000, 'the detail requests answered');
      return Promise.all(answers);
    };
    await openInbox(s);
    assert.equal(await unreadOf(s.page, 't1'), 'true');
    const markedRead = s.page.waitForResponse((r) => r.request().method() === 'PATCH' && new URL(r.url()).pathname === '/threads/t1');
    await row(s.page, 't1').click();
    await s.page.getByTestId('subject').waitFor();
    await markedRead;
    const opened = await settled(false);
    assert.deepEqual(opened.filter(Boolean).length, 1, `answers with messages: ${JSON.stringify(opened)}`);

    // Starred by another client: the reader shows it, its messages still there and not taken again.
    assert.equal((await s.engine.request('PATCH', '/threads/t1', { starred: true })).status, 204);
    const star = s.page.getByRole('article', { name: 'Email reading pane' }).getByRole('button', { name: 'Star', exact: true });
    await eventually(async () => (await star.getAttribute('aria-pressed')) === 'true', 10_000, 'the star from elsewhere');
    const after = await settled(true);
    assert.equal(after.filter(Boolean).length, 1, `answers with messages: ${JSON.stringify(after)}`);
    assert.equal(await s.page.locator('[data-message-id]').count(), (await s.engine.request('GET', '/threads/t1')).body.messages.length);
  });
});

describe('live updates', () => {
  test('another client\'s change arrives without a reload, also after the engine restarts', async () => {
    // The address stays this test's while the engine is away.
    const reserved = await reservePort();
    const port = reserved.port;
    let engine = await startEngine({ origins: pages.origin, port });
    const { token } = engine;
    const browser = await openBrowser({ engine: { url: engine.url, token } });
    const page = browser.page;
    try {
      await page.goto(`${pages.origin}/`);
      await row(page, 't4').waitFor();
      await page.evaluate(() => (window.__sameDocument = true));
      assert.equal(await unreadOf(page, 't4'), 'true');

      assert.equal((await engine.request('PATCH', '/threads/t4', { unread: false })).status, 204);
      await eventually(async () => (await unreadOf(page, 't4')) === 'false', 10_000, 'the change over the stream');

      // The engine goes away and comes back on the same address with fresh demo data.
      await engine.stop();
      engine = await startEngine({ origins: pages.origin, port, token });
      await eventually(async () => (await unreadOf(page, 't4')) === 'true', 15_000, 'the refresh after reconnecting');
      assert.equal((await engine.request('PATCH', '/threads/t1', { unread: false })).status, 204);
      await eventually(async () => (await unreadOf(page, 't1')) === 'false', 10_000, 'a change over the new stream');
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
    } finally {
      await browser.close();
      await engine.stop();
      await reserved.release();
    }
  });
});
