// The mail window's reader, list, keys and layout in a real browser against a real engine.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser, unlessClosed } from './support/browser.mjs';
import { startEngine } from './support/engine.mjs';
import { eventually, pageCaughtUp, useSession as useSharedSession } from './support/session.mjs';
import { servePages } from './support/server.mjs';
import { closeColour, colourBlocksBmp, lightest, pixelAt, testColours } from './support/pixels.mjs';
import { manyThreads, scrollFrameTimes } from './support/threads.mjs';
import { drawnAsPointed, rowAtPoint } from './support/pointedRows.mjs';
import { tooltipOf } from './support/tooltips.mjs';

const buildDir = resolve(import.meta.dirname, '../build');
const artefacts = resolve(import.meta.dirname, '../test-results');

let pages;
before(async () => {
  pages = await servePages(buildDir);
  mkdirSync(artefacts, { recursive: true });
});
after(async () => {
  await pages.close();
});

const useSession = (options) => useSharedSession(() => pages.origin, options, { timeout: 5_000 });

const row = (page, id) => page.locator(`button[data-thread-id="${id}"]`);
const frameDoc = (page, fn, arg) =>
  page.evaluate(
    ({ fn, arg }) => {
      const d = document.querySelector('iframe[title="Message"]')?.contentDocument;
      return d ? new Function('d', 'arg', `return (${fn})(d, arg)`)(d, arg) : null;
    },
    { fn: fn.toString(), arg },
  );

/**
 * Serves the thread detail of `t1` with its last message's HTML taken from `mail.html`, and
 * records every request for the remote host the hostile mail points at.
 */
async function routeHostileMail(s, mail) {
  await s.browser.context.route(/\/threads\/t1\?/, async (route) => {
    try {
      const answer = await route.fetch();
      const thread = await answer.json();
      // An answer that leaves the messages out (the page holds them already) goes as it is.
      if (thread.messages) thread.messages.at(-1).html = mail.html;
      await route.fulfill({ response: answer, json: thread });
    } catch (e) {
      unlessClosed(e);
    }
  });
  const remote = [];
  await s.browser.context.route(/\/\/remote\.example\//, (route) => {
    remote.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'image/gif', body: Buffer.from('R0lGODlhAQABAAAAACw=', 'base64') });
  });
  return remote;
}

/** Opens t1 afresh (via another conversation) and waits until its frame is taken over. */
async function showMail(page) {
  await row(page, 't2').click();
  await page.getByTestId('subject').waitFor();
  await row(page, 't1').click();
  await eventually(
    () => frameDoc(page, (d) => d.querySelector('meta[name="velmora-frame"]') !== null && d.body.dataset.done !== 'seen'),
    5_000,
    'the message frame',
  );
  await eventually(() => page.evaluate(() => document.querySelector('iframe[title="Message"]').offsetHeight > 0), 5_000, 'frame height');
}

const blocked = /violates the following Content Security Policy directive|Blocked script execution in 'about:srcdoc'/;

// Each mail shows a word besides what is tried, so that it is shown in a frame: a mail whose
// formatting shows nothing at all is shown by its text instead.
const hostile = [
  { name: 'script element', html: '<p>a</p><script>parent.__pwned = "script"</script>', absent: 'script' },
  { name: 'event handler', html: '<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onload="parent.__pwned=1" onerror="parent.__pwned=2"><p onclick="parent.__pwned=3">a</p>', absent: '[onload], [onerror], [onclick]' },
  { name: 'form', html: '<form action="https://remote.example/form"><input name="q" autofocus><button formaction="https://remote.example/b">Go</button><textarea></textarea><select><option>x</option></select></form>', absent: 'form, input, button, textarea, select, option, [autofocus]' },
  { name: 'iframe and object', html: '<p>a</p><iframe src="https://remote.example/frame"></iframe><iframe srcdoc="<script>parent.parent.__pwned=1</script>"></iframe><object data="https://remote.example/o"></object><embed src="https://remote.example/e">', absent: 'iframe, object, embed' },
  { name: 'svg', html: '<p>a</p><svg onload="parent.__pwned=1"><script>parent.__pwned=2</script><image href="https://remote.example/svg.png"/></svg><math><mi>x</mi></math>', absent: 'svg, math, image' },
  { name: 'meta refresh', html: '<html><head><meta http-equiv="refresh" content="0;url=https://remote.example/refresh"></head><body><p>a</p></body></html>', absent: 'meta:not([name="velmora-frame"]):not([charset]):not([http-equiv="Content-Security-Policy"]), x-meta' },
  { name: 'base', html: '<base href="https://remote.example/"><a href="relative">rel</a>', absent: 'base, x-base' },
  { name: 'target, ping and download', html: '<a href="https://example.org/" target="_top" ping="https://remote.example/ping" download>t</a>', absent: '[target], [ping], [download]' },
  { name: 'remote img', html: '<img src="https://remote.example/img.png" alt="">', present: 'img' },
  { name: 'srcset', html: '<img srcset="https://remote.example/srcset.png 2x" alt="">', present: 'img' },
  { name: 'CSS url()', html: '<style>.x { background: url("https://remote.example/style.png"); height: 8px }</style><div class="x"></div><div style="background:url(https://remote.example/inline.png);height:8px"></div>', present: 'style' },
  { name: 'background attribute', html: '<table background="https://remote.example/bg.png"><tr><td background="//remote.example/cell.png">x</td></tr></table>', present: 'table' },
  { name: 'protocol-relative', html: '<img src="//remote.example/rel.png" alt="">', present: 'img[src="https://remote.example/rel.png"]' },
  { name: 'link and import', html: '<p>a</p><link rel="stylesheet" href="https://remote.example/s.css"><style>@import url("https://remote.example/i.css");</style>', absent: 'link, x-link' },
  { name: 'html and body attributes', html: '<html class="vl-show-quotes" style="filter:none"><body class="vl-show-quotes" style="background:red"><p>a</p><blockquote type="cite">quoted</blockquote></body></html>', absent: 'html.vl-show-quotes, body.vl-show-quotes, html[style*="filter"], body[style*="red"]' },
];

describe('hostile mail', () => {
  const s = useSession();

  test('nothing executes, nothing navigates, and nothing remote loads before "Load images"', async () => {
    const mail = { html: '' };
    const remote = await routeHostileMail(s, mail);
    const navigations = [];
    s.page.on('framenavigated', (f) => {
      if (f !== s.page.mainFrame() && f.url() !== 'about:srcdoc') navigations.push(f.url());
    });
    await s.page.goto(`${pages.origin}/`);
    const start = s.page.url();
    for (const c of hostile) {
      mail.html = c.html;
      await showMail(s.page);
      if (c.absent) assert.equal(await frameDoc(s.page, (d, sel) => d.querySelectorAll(sel).length, c.absent), 0, c.name);
      if (c.present) assert.ok(await frameDoc(s.page, (d, sel) => d.querySelectorAll(sel).length, c.present), c.name);
      // The frame's only policy and marker are its own.
      assert.equal(await frameDoc(s.page, (d) => d.querySelectorAll('meta[http-equiv]').length), 1, c.name);
    }
    // The mail's own html attributes never reach the frame's root: quotes stay folded.
    assert.equal(await frameDoc(s.page, (d) => d.defaultView.getComputedStyle(d.querySelector('blockquote')).display), 'none');
    await pageCaughtUp(s.page);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(navigations, []);
    assert.equal(s.page.url(), start);
    assert.deepEqual(remote, []);
    // The browser reports what it blocked; anything else is a fault of the page.
    assert.deepEqual(s.browser.problems.filter((p) => !blocked.test(p)), []);
  });

  test('"Load images" loads https only, protocol-relative addresses over https', async () => {
    const mail = {
      html:
        '<p>pictures</p><img src="https://remote.example/a.png" alt=""><img src="//remote.example/b.png" alt="">' +
        '<img src="http://remote.example/plain.png" alt=""><div style="background:url(//remote.example/c.png);height:4px"></div>' +
        '<img srcset="https://remote.example/d.png 1x" alt="">',
    };
    const remote = await routeHostileMail(s, mail);
    await s.page.goto(`${pages.origin}/`);
    await showMail(s.page);
    await s.page.getByText('Remote content is blocked to protect your privacy.').waitFor();
    await pageCaughtUp(s.page);
    assert.deepEqual(remote, []);
    await s.page.getByRole('button', { name: 'Load images' }).click();
    // The CSS background is asked for when the frame's styles are worked out, after the images:
    // every one of the four is waited for, and then whatever else the frame asked for with them.
    await eventually(() => new Set(remote).size >= 4, 5_000, 'the https pictures');
    await pageCaughtUp(s.page);
    assert.deepEqual([...new Set(remote)].sort(), [
      'https://remote.example/a.png',
      'https://remote.example/b.png',
      'https://remote.example/c.png',
      'https://remote.example/d.png',
    ]);
    assert.equal(await s.page.getByRole('button', { name: 'Load images' }).count(), 0);
  });
});

describe('links in mail', () => {
  const s = useSession();
  const links = [
    { text: 'secure site', href: 'https://example.org/a?b=1', opens: 'https://example.org/a?b=1' },
    { text: 'plain site', href: 'http://example.org/plain', opens: 'http://example.org/plain' },
    { text: 'write to ann', href: 'mailto:ann@example.org?cc=bob@example.org&subject=Hello%20there', compose: { to: 'ann@example.org', cc: 'bob@example.org', subject: 'Hello there', body: '' } },
    { text: 'script link', href: 'javascript:parent.__pwned=1' },
    { text: 'data link', href: 'data:text/html,<script>parent.__pwned=1</script>' },
    { text: 'file link', href: 'file:///etc/passwd' },
  ];

  test('https and http go to the opener, mailto to the composer, other schemes do nothing', async () => {
    const mail = { html: links.map((l) => `<p><a href="${l.href.replace(/"/g, '&quot;')}">${l.text}</a></p>`).join('') };
    await routeHostileMail(s, mail);
    await s.page.goto(`${pages.origin}/`);
    await showMail(s.page);
    const frame = s.page.frameLocator('iframe[title="Message"]');
    for (const l of links) {
      const before = (await s.browser.calls()).filter((c) => c.command === 'shell:open_url').length;
      const overlay = s.page.getByRole('link', { name: `Email link: ${l.text}` });
      if (l.opens || l.compose) {
        assert.equal(await overlay.getAttribute('title'), l.compose ? l.href : l.opens);
        await overlay.click();
      } else {
        assert.equal(await overlay.count(), 0, l.text);
        await frame.getByText(l.text).click();
      }
      const openedSince = async () => (await s.browser.calls()).filter((c) => c.command === 'shell:open_url').slice(before).map((c) => c.args.url);
      // A link that opens is waited for; one that must not would have been handed on as it was
      // clicked, before the click returned.
      if (l.opens) await eventually(async () => (await openedSince()).length > 0, 5_000, l.text);
      assert.deepEqual(await openedSince(), l.opens ? [l.opens] : [], l.text);
    }
    const composer = s.page.getByRole('form', { name: 'New message' });
    const field = (name) => composer.getByLabel(name, { exact: true }).inputValue();
    const { to, cc, subject, body } = links[2].compose;
    assert.deepEqual([await field('To'), await field('Cc'), await field('Subject'), await field('Message')], [to, cc, subject, body]);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    // The mail's own frames were never made: no frame lies inside one of the page's.
    assert.deepEqual(s.page.frames().filter((f) => f.parentFrame() && f.parentFrame() !== s.page.mainFrame()).map((f) => f.url()), []);
    assert.deepEqual(s.browser.problems, []);
  });
});

const unreadOf = (page, id) => row(page, id).getAttribute('data-unread');
const starredOf = (page, id) => row(page, id).getAttribute('data-starred');
const listIds = (page) => page.locator('button[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.dataset.threadId));
const selectedId = (page) => page.locator('button[data-thread-id][aria-current="true"]').getAttribute('data-thread-id');
const sidebarWidth = (page) => page.getByTestId('side-column').evaluate((e) => e.getBoundingClientRect().width);
const rail = (page) => page.getByRole('navigation', { name: 'Accounts' });
// Hidden, the sidebar is the rail alone: the message list is folded away behind it.
const sidebarFolded = async (page) => {
  const width = await sidebarWidth(page);
  return width > 0 && width === (await rail(page).evaluate((e) => e.getBoundingClientRect().width));
};
// The toggle sits in the main area right beside the rail, with no empty gap between them.
const toggleBesideRail = async (page, name) => {
  const gap = (await boxOf(page.getByRole('button', { name }))).left - (await boxOf(rail(page))).right;
  return gap > 0 && gap <= 16;
};

describe('keyboard', () => {
  const s = useSession();

  test('shortcuts work while the focus is inside a message frame', async () => {
    await routeHostileMail(s, { html: '<p id="body-text">Focus lands in this message.</p>' });
    await s.page.goto(`${pages.origin}/`);
    await showMail(s.page);
    await eventually(async () => (await unreadOf(s.page, 't1')) === 'false', 5_000, 'read on opening');
    await s.page.frameLocator('iframe[title="Message"]').locator('#user-content-body-text').click();
    assert.equal(await s.page.evaluate(() => document.activeElement?.tagName), 'IFRAME');
    await s.page.keyboard.press('Control+u');
    await eventually(async () => (await unreadOf(s.page, 't1')) === 'true', 5_000, 'unread from the frame');
    await s.page.keyboard.press('Control+s');
    await eventually(async () => (await starredOf(s.page, 't1')) === 'true', 5_000, 'starred from the frame');
    const ids = await listIds(s.page);
    await s.page.keyboard.press('ArrowDown');
    await eventually(async () => (await selectedId(s.page)) === ids[ids.indexOf('t1') + 1], 5_000, 'the next conversation');
  });

  test('the key table', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').waitFor();
    const ids = await listIds(s.page);
    const [first, second] = ids;
    const starredBefore = await starredOf(s.page, second);
    const search = s.page.getByRole('searchbox', { name: 'Search messages' });
    const gone = (id) => async () => (await row(s.page, id).count()) === 0;
    const back = (id) => async () => (await row(s.page, id).count()) === 1;
    const steps = [
      { name: 'ArrowDown with nothing selected opens the first', keys: 'ArrowDown', until: async () => (await selectedId(s.page)) === first },
      { name: 'the opened row has the focus', until: () => s.page.evaluate((id) => document.activeElement?.id === `thread-${id}`, first) },
      { name: 'ArrowUp on the first does nothing', keys: 'ArrowUp', stays: async () => (await selectedId(s.page)) === first },
      { name: 'ArrowDown moves on', keys: 'ArrowDown', until: async () => (await selectedId(s.page)) === second },
      // Opening marks it read once it has loaded; the shortcuts below start from there.
      { name: 'the opened conversation is read', until: async () => (await s.page.getByTestId('subject').count()) === 1 && (await unreadOf(s.page, second)) === 'false' },
      { name: 'Ctrl+U flips read', keys: 'Control+u', until: async () => (await unreadOf(s.page, second)) === 'true' },
      { name: 'Ctrl+S flips the star', keys: 'Control+s', until: async () => (await starredOf(s.page, second)) !== starredBefore },
      { name: 'Ctrl+Backspace does nothing here', keys: 'Control+Backspace', stays: back(second) },
      { name: 'Alt+Ctrl+E does nothing', keys: 'Alt+Control+e', stays: back(second) },
      { name: 'Ctrl+E archives', keys: 'Control+e', until: gone(second) },
      { name: 'Ctrl+Z undoes it', keys: 'Control+z', until: back(second) },
      { name: 'Delete moves to the trash', keys: 'Delete', until: gone(second) },
      { name: 'Ctrl+Z brings it back', keys: 'Control+z', until: back(second) },
      { name: 'Backspace moves to the trash too', keys: 'Backspace', until: gone(second) },
      { name: 'and Ctrl+Z again', keys: 'Control+z', until: back(second) },
      { name: 'Ctrl+Shift+S hides the sidebar down to the rail', keys: 'Control+Shift+s', until: () => sidebarFolded(s.page) },
      { name: 'the folded list is inert', until: () => s.page.getByTestId('list-column').evaluate((e) => e.inert) },
      { name: 'the rail stays usable', until: () => rail(s.page).evaluate((e) => e.closest('[inert]') === null && e.getBoundingClientRect().left === 0) },
      { name: 'the toggle sits beside the rail', until: () => toggleBesideRail(s.page, 'Show sidebar') },
      { name: 'Ctrl+Shift+S shows it again', keys: 'Control+Shift+s', until: async () => (await sidebarWidth(s.page)) > 400 },
    ];
    // A key is handled, and the list changed as it changes at once for any shortcut, before the
    // press returns: a key that must do nothing is checked right after it.
    for (const step of steps) {
      if (step.keys) await s.page.keyboard.press(step.keys);
      if (step.until) await eventually(step.until, 5_000, step.name);
      if (step.stays) assert.ok(await step.stays(), step.name);
    }
    assert.equal(JSON.parse(await s.page.evaluate(() => localStorage.getItem('velmora.settings'))).sidebarHidden, false);

    // In the search field the shortcuts act on the row under the pointer, and undo follows them
    // until the field is typed in.
    const hovered = ids[2];
    await search.focus();
    await row(s.page, hovered).hover();
    await s.page.keyboard.press('Control+e');
    await eventually(gone(hovered), 5_000, 'archived from the search field');
    await s.page.keyboard.press('Control+z');
    await eventually(back(hovered), 5_000, 'undone from the search field');
    await row(s.page, hovered).hover();
    await search.focus();
    await s.page.keyboard.press('Control+e');
    await eventually(gone(hovered), 5_000, 'archived again');
    await search.pressSequentially('x');
    await s.page.keyboard.press('Control+z');
    await search.press('Escape');
    assert.equal(await search.inputValue(), '');
    assert.equal(await row(s.page, hovered).count(), 0);
    assert.deepEqual(s.browser.problems, []);
  });

  test('a shortcut acts on the row the pointer moved onto, not on one that came under a pointer resting since a key', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').waitFor();
    const ids = await listIds(s.page);
    const [clicked, pointed, opened, next, , under] = ids;
    const starred = async () => Object.fromEntries(await Promise.all(ids.slice(0, 4).map(async (id) => [id, (await row(s.page, id).count()) ? await starredOf(s.page, id) : 'gone'])));
    const before = await starred();
    const flipped = (...flips) => async () => {
      const now = await starred();
      return ids.slice(0, 4).every((id) => now[id] === (flips.includes(id) ? String(before[id] !== 'true') : before[id]));
    };
    const steps = [
      { name: 'a click opens the first row', act: () => row(s.page, clicked).click(), until: async () => (await selectedId(s.page)) === clicked },
      { name: 'two ↓ open the third, the pointer resting on the first', keys: ['ArrowDown', 'ArrowDown'], until: async () => (await selectedId(s.page)) === opened },
      { name: 'Ctrl+S stars the open conversation only', keys: ['Control+s'], until: flipped(opened) },
      { name: 'Ctrl+S again takes it back', keys: ['Control+s'], until: flipped() },
      { name: 'moving onto a row, Ctrl+S stars that row', act: () => row(s.page, pointed).hover(), keys: ['Control+s'], until: flipped(pointed) },
      { name: 'and Ctrl+S again takes it back', keys: ['Control+s'], until: flipped() },
      { name: 'moving onto a row, then ↓ and Delete trash the open conversation', act: () => row(s.page, under).hover(), keys: ['ArrowDown', 'Delete'], until: async () => (await row(s.page, next).count()) === 0 && (await row(s.page, under).count()) === 1 },
    ];
    for (const step of steps) {
      await step.act?.();
      for (const key of step.keys ?? []) await s.page.keyboard.press(key);
      await eventually(step.until, 5_000, step.name);
    }
    // A wheel turned over the list is the pointer's own: the row it brings under the pointer is the
    // one drawn as pointed at and the one the shortcut acts on, not the open conversation.
    // (A short window makes the list of the demo mail scroll.)
    await s.page.setViewportSize({ width: 1280, height: 420 });
    const list = s.page.getByTestId('thread-list');
    const open = await selectedId(s.page);
    const openStar = await starredOf(s.page, open);
    await list.hover();
    const top = await list.evaluate((e) => e.scrollTop);
    await s.page.mouse.wheel(0, 120);
    await eventually(async () => (await list.evaluate((e) => e.scrollTop)) !== top, 5_000, 'the list scrolled');
    const box = await list.boundingBox();
    const scrolledUnder = await eventually(async () => {
      const [drawn, under] = await Promise.all([drawnAsPointed(s.page), rowAtPoint(s.page, box.x + box.width / 2, box.y + box.height / 2)]);
      return drawn.length === 1 && drawn[0] === under && under;
    }, 5_000, 'the row the scroll brought under the pointer drawn as pointed at');
    const scrolledStar = await starredOf(s.page, scrolledUnder);
    await s.page.keyboard.press('Control+s');
    await eventually(async () => (await starredOf(s.page, scrolledUnder)) !== scrolledStar, 5_000, 'the row under the pointer starred after a scroll');
    assert.equal(await starredOf(s.page, open), openStar);
    assert.deepEqual(s.browser.problems, []);
  });
});

/** What the list column shows right now, measured in the page. */
const listState = (page) =>
  page.getByTestId('thread-list').evaluate((el) => {
    const box = el.getBoundingClientRect();
    const rows = [...el.querySelectorAll('button[data-thread-id]')].map((b) => {
      const r = b.getBoundingClientRect();
      return { id: b.dataset.threadId, pos: Number(b.parentElement.getAttribute('aria-posinset')), top: r.top - box.top, bottom: r.bottom - box.top };
    });
    const atTop = rows.filter((r) => r.bottom > 0).sort((a, b) => a.top - b.top)[0];
    return { scrollTop: el.scrollTop, scrollHeight: el.scrollHeight, viewport: el.clientHeight, rows, atTop };
  });

const nextFrames = (page, n = 2) =>
  page.evaluate((n) => new Promise((r) => { const step = (k) => (k === 0 ? r() : requestAnimationFrame(() => step(k - 1))); step(n); }), n);

describe('a list of twenty thousand conversations', () => {
  const s = useSession();

  test('renders only the rows in view, keeps its height, and holds the top row when rows arrive above', async (t) => {
    let answer = manyThreads(20_000);
    let listRequests = 0;
    await s.browser.context.route(/\/threads\?/, (route) => {
      listRequests++;
      return route.fulfill({ json: answer });
    });
    await s.browser.context.addInitScript(() => {
      const seen = new MutationObserver(() => {
        if (!document.querySelector('button[data-thread-id]')) return;
        seen.disconnect();
        requestAnimationFrame(() => (window.__firstList = performance.now()));
      });
      seen.observe(document, { childList: true, subtree: true });
    });
    await s.page.goto(`${pages.origin}/`);
    const firstList = await eventually(() => s.page.evaluate(() => window.__firstList), 10_000, 'the first list');
    await row(s.page, 'g0').waitFor();
    // The first rows show while the rest of the answer is still read: the list's height is
    // final once every row has been taken in.
    await eventually(async () => (await listState(s.page)).scrollHeight >= 20_000 * 104, 10_000, 'the whole list taken in');

    const initial = await listState(s.page);
    const limit = Math.ceil(initial.viewport / 104) + 1 + 36;
    for (const position of [0, 1_000_003, initial.scrollHeight / 2, initial.scrollHeight]) {
      await s.page.getByTestId('thread-list').evaluate((el, p) => (el.scrollTop = p), position);
      await nextFrames(s.page);
      const now = await listState(s.page);
      assert.equal(now.scrollHeight, initial.scrollHeight, `height at ${position}`);
      assert.ok(now.rows.length <= limit, `${now.rows.length} rows at ${position}`);
      // The rendered rows cover the viewport and sit where their index puts them.
      assert.ok(now.rows[0].top <= 4 && now.rows.at(-1).bottom >= Math.min(now.viewport, now.scrollHeight - now.scrollTop) - 12, `coverage at ${position}`);
      for (const r of now.rows) assert.equal(r.id, `g${r.pos - 1}`);
    }
    const end = await listState(s.page);
    assert.equal(end.rows.at(-1).id, 'g19999');

    // Scroll frame times through the list, reported, not asserted.
    await s.page.getByTestId('thread-list').evaluate((el) => (el.scrollTop = 0));
    const frames = await s.page.getByTestId('thread-list').evaluate(scrollFrameTimes, 150);
    const answered = await s.page.evaluate(() =>
      Math.min(...performance.getEntriesByType('resource').filter((e) => /\/threads\?/.test(e.name)).map((e) => e.responseEnd)),
    );
    const sorted = [...frames].sort((a, b) => a - b);
    const p95 = sorted[Math.floor(sorted.length * 0.95)];
    t.diagnostic(`first painted list of 20000: ${firstList.toFixed(0)} ms (the first list answer complete at ${answered.toFixed(0)} ms); scroll frames p95 ${p95.toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`);

    // A new conversation arrives at the top while the list is scrolled down: the rows in view stay.
    await s.page.getByTestId('thread-list').evaluate((el) => (el.scrollTop = 520_000));
    await nextFrames(s.page);
    const before = (await listState(s.page)).atTop;
    answer = [{ ...answer[0], id: 'arrived', lastDate: new Date().toISOString() }, ...answer];
    const requests = listRequests;
    assert.equal((await s.engine.request('PATCH', '/threads/t4', { unread: false })).status, 204);
    await eventually(() => listRequests > requests, 5_000, 'the list reloaded');
    // The reloaded list replaces the shown one once it is read in whole: it is one row taller.
    await eventually(async () => (await listState(s.page)).scrollHeight > initial.scrollHeight, 10_000, 'the reloaded list taken in');
    await nextFrames(s.page, 3);
    const afterwards = (await listState(s.page)).atTop;
    assert.equal(afterwards.id, before.id);
    assert.equal(afterwards.top, before.top);
    assert.equal(afterwards.pos, before.pos + 1);

    // Another mailbox starts at the top.
    await s.page.getByRole('button', { name: 'Inbox', exact: true }).click();
    await s.page.locator('#folder-menu').getByRole('button', { name: /^Starred/ }).click();
    await eventually(async () => (await listState(s.page)).scrollTop === 0, 5_000, 'the top of the new view');
  });

  test('a scroll not yet drawn holds when the list changes before its next frame', async () => {
    let answer = manyThreads(2_000);
    let listRequests = 0;
    await s.browser.context.route(/\/threads\?/, (route) => {
      listRequests++;
      return route.fulfill({ json: answer });
    });
    // The page's frames can be held back, as a busy machine holds them.
    await s.browser.context.addInitScript(() => {
      const request = window.requestAnimationFrame.bind(window);
      const held = [];
      window.__frames = { hold: false };
      window.requestAnimationFrame = (f) => (window.__frames.hold ? held.push(f) : request(f));
    });
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 'g0').waitFor();
    // The page's start is over once its whole list, asked for when its event stream is up, is in.
    await eventually(() => listRequests === 2, 5_000, 'the whole list');
    await pageCaughtUp(s.page);
    const list = s.page.getByTestId('thread-list');
    await list.evaluate((el) => {
      window.__frames.hold = true;
      el.scrollTop = 52_000;
    });
    // The same conversations, each a minute newer: the list is laid out anew.
    const requests = listRequests;
    answer = manyThreads(2_000, Date.now() + 60_000);
    assert.equal((await s.engine.request('PATCH', '/threads/t4', { unread: false })).status, 204);
    await eventually(() => listRequests > requests, 5_000, 'the list reloaded');
    await pageCaughtUp(s.page);
    assert.equal(await list.evaluate((el) => el.scrollTop), 52_000);
  });

  test("the day label of the group at the top stays at the list's top until its last row pushes it up", async () => {
    await s.browser.context.route(/\/threads\?/, (route) => route.fulfill({ json: manyThreads(2_000) }));
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 'g0').waitFor();
    const list = s.page.getByTestId('thread-list');
    // Where each day group's label shows, relative to the list's top, once the list is at
    // `position` and then moved so that the group at the top starts `intoGroup` px above the top or
    // ends `fromEnd` px below it: the label pinned over the list and the labels in place in view.
    const labelsAt = async (position, { intoGroup = null, fromEnd = null } = {}) => {
      await list.evaluate((el, p) => (el.scrollTop = p), position);
      await nextFrames(s.page);
      await list.evaluate((el, [into, end]) => {
        const top = el.getBoundingClientRect().top;
        const section = [...el.querySelectorAll('section')].find((x) => x.getBoundingClientRect().bottom > top);
        const rows = [...section.querySelectorAll('li')].map((x) => x.getBoundingClientRect());
        if (into !== null) el.scrollTop += rows[0].top - top + into;
        if (end !== null) el.scrollTop += rows.at(-1).bottom - top - end;
      }, [intoGroup, fromEnd]);
      await nextFrames(s.page);
      return list.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        const textOf = (x) => x.textContent.replace(/\s+/g, '');
        const place = (x) => ({ text: textOf(x), top: Math.round(x.getBoundingClientRect().top - top), bottom: Math.round(x.getBoundingClientRect().bottom - top) });
        const pinned = document.querySelector('[data-testid="pinned-day"]');
        const section = [...el.querySelectorAll('section')].find((x) => x.getBoundingClientRect().bottom > top);
        const inPlace = [...el.querySelectorAll('section > div > div')].filter((x) => getComputedStyle(x).visibility === 'visible' && x.getBoundingClientRect().bottom > top);
        return { pinned: pinned ? place(pinned) : null, group: textOf(section.querySelector('div > div')), inPlace: inPlace.map(place) };
      });
    };
    // At the top the first group's label is in place; scrolled into a group, its label is pinned
    // at the top with no second copy beside it.
    const first = await labelsAt(0);
    assert.equal(first.pinned, null);
    assert.equal(first.inPlace[0].text, first.group);
    for (const intoGroup of [1, 30]) {
      const inside = await labelsAt(3_000, { intoGroup });
      assert.deepEqual({ text: inside.pinned?.text, top: inside.pinned?.top }, { text: inside.group, top: 0 }, JSON.stringify(inside));
      assert.ok(inside.inPlace.every((x) => x.text !== inside.group), JSON.stringify(inside));
    }
    // The group's end comes up under its label and takes it along; the next group's label shows in place.
    for (const fromEnd of [20, 5]) {
      const end = await labelsAt(3_000, { fromEnd });
      assert.equal(end.pinned?.text, end.group, JSON.stringify(end));
      assert.equal(end.pinned.bottom, fromEnd, JSON.stringify(end));
      assert.ok(end.inPlace.some((x) => x.text !== end.group && x.top > fromEnd), JSON.stringify(end));
    }
  });
});

describe('a row selected in a scrolled list', () => {
  const s = useSession();

  // The list is scrolled by hand so that the row `into` rows below the top one sits `cut` px past
  // the list's edge (negative: over the top edge), then the row is clicked as a script would,
  // without the browser scrolling it into view first.
  const cases = [
    { name: 'a row in full view leaves the list where it is', into: 3, cut: null, expect: 'still' },
    { name: 'a row cut off at the bottom comes up to the bottom edge', into: 'bottom', cut: 40, expect: 'bottom' },
    { name: 'a row cut off at the top comes down to the top edge', into: 0, cut: -40, expect: 'top' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await s.browser.context.route(/\/threads\?/, (route) => route.fulfill({ json: manyThreads(2_000) }));
      await s.page.goto(`${pages.origin}/`);
      await row(s.page, 'g0').waitFor();
      const list = s.page.getByTestId('thread-list');
      // Scrolled by the user first, so the list knows its position only from the scroll events.
      await list.evaluate((el) => (el.scrollTop = 30_000));
      await nextFrames(s.page);
      const target = await list.evaluate((el, { into, cut }) => {
        const box = el.getBoundingClientRect();
        const rows = [...el.querySelectorAll('button[data-thread-id]')].filter((b) => b.getBoundingClientRect().top >= box.top);
        const pick = into === 'bottom' ? rows.find((b) => b.getBoundingClientRect().bottom > box.bottom) : rows[into];
        const r = pick.getBoundingClientRect();
        if (cut !== null) el.scrollTop += cut > 0 ? r.bottom - box.bottom - cut : r.top - box.top - cut;
        return pick.dataset.threadId;
      }, { into: c.into, cut: c.cut });
      await nextFrames(s.page);
      const before = await listState(s.page);
      const placed = before.rows.find((r) => r.id === target);
      if (c.cut !== null) assert.ok(c.cut > 0 ? placed.bottom > before.viewport : placed.top < 0, `${target} cut off: ${JSON.stringify(placed)}`);
      // The list brings the selection into view as it selects it, before the frame after the click.
      const selected = await row(s.page, target).evaluate((b) => {
        b.click();
        return new Promise((r) => setTimeout(() => r(b.getAttribute('aria-current'))));
      });
      assert.equal(selected, 'true');
      await nextFrames(s.page);
      const after = await listState(s.page);
      const shown = after.rows.find((r) => r.id === target);
      if (c.expect === 'still') assert.equal(after.scrollTop, before.scrollTop);
      if (c.expect === 'bottom') assert.equal(Math.round(shown.bottom), after.viewport, JSON.stringify(shown));
      if (c.expect === 'top') assert.equal(Math.round(shown.top), 0, JSON.stringify(shown));
    });
  }
});

describe('the mail window', () => {
  test('looks right in light and dark', async () => {
    const engine = await startEngine({ origins: pages.origin });
    try {
      for (const scheme of ['light', 'dark']) {
        const browser = await openBrowser({ engine: { url: engine.url, token: engine.token }, colorScheme: scheme });
        try {
          await browser.page.goto(`${pages.origin}/`);
          await row(browser.page, 't1').click();
          await browser.page.getByTestId('subject').waitFor();
          await nextFrames(browser.page, 3);
          await browser.page.screenshot({ path: resolve(artefacts, `mail-window-${scheme}.png`) });
          assert.equal(await browser.page.evaluate(() => document.documentElement.dataset.theme), scheme);
          assert.deepEqual(browser.problems, []);
        } finally {
          await browser.close();
        }
      }
    } finally {
      await engine.stop();
    }
  });
});

describe('quotes and dark mail', () => {
  const s = useSession({ colorScheme: 'dark' });
  const quoteToggle = (page) => page.getByRole('button', { name: /quoted text$/ });
  const shown = (page, selector) => frameDoc(page, (d, sel) => d.defaultView.getComputedStyle(d.querySelector(sel)).display !== 'none', selector);
  const cases = [
    { name: 'reply header by id', html: '<p id="own">Thanks!</p><div id="divRplyFwdMsg">From: Ann</div><p id="after">old text</p>', quote: '#user-content-after' },
    { name: 'sent-mail marker by id', html: '<p id="own">Thanks!</p><div id="appendonsend"></div><p id="after">old text</p>', quote: '#user-content-after' },
    { name: 'cite blockquote', html: '<p id="own">Thanks!</p><blockquote type="cite" id="q">old text</blockquote>', quote: '#user-content-q' },
    { name: 'class marker', html: '<p id="own">Thanks!</p><div class="gmail_quote" id="q">old text</div>', quote: '#user-content-q' },
  ];

  test('quoted parts fold and unfold, also when the sanitiser renamed their ids', async () => {
    const mail = { html: '' };
    await routeHostileMail(s, mail);
    await s.page.goto(`${pages.origin}/`);
    for (const c of cases) {
      mail.html = c.html;
      await showMail(s.page);
      assert.equal(await shown(s.page, c.quote), false, c.name);
      assert.equal(await shown(s.page, '#user-content-own'), true, c.name);
      await quoteToggle(s.page).click();
      assert.equal(await quoteToggle(s.page).getAttribute('aria-label'), 'Hide quoted text', c.name);
      assert.equal(await shown(s.page, c.quote), true, c.name);
    }
    // A message that is nothing but a quote shows it at once.
    mail.html = '<blockquote type="cite" id="q">only the old text</blockquote>';
    await showMail(s.page);
    assert.equal(await shown(s.page, '#user-content-q'), true);
    assert.equal(await quoteToggle(s.page).getAttribute('aria-expanded'), 'true');

    // The frame follows its content's size as it changes.
    const frameHeight = () => s.page.locator('iframe[title="Message"]').evaluate((f) => f.offsetHeight);
    const before = await frameHeight();
    await frameDoc(s.page, (d) => {
      const tall = d.createElement('div');
      tall.style.height = '600px';
      d.body.appendChild(tall);
    });
    await eventually(async () => (await frameHeight()) === before + 600, 5_000, 'the frame to grow');
  });

  test('mail without dark colours is inverted with a way back; mail with its own keeps them', async () => {
    // A picture that decodes: one that does not keeps its placeholder in view.
    const mail = { html: '<p>Plain colours</p><img alt="" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7">' };
    await routeHostileMail(s, mail);
    await s.page.goto(`${pages.origin}/`);
    await showMail(s.page);
    const rootFilter = () => frameDoc(s.page, (d) => d.defaultView.getComputedStyle(d.body).filter);
    const imgOpacity = () => frameDoc(s.page, (d) => d.defaultView.getComputedStyle(d.body.querySelector('img')).opacity);
    assert.match(await rootFilter(), /invert\(1\)/);
    // The picture itself is shown unfiltered above the inverted mail.
    await eventually(async () => (await imgOpacity()) === '0', 5_000, 'the picture layer');
    const original = s.page.getByRole('button', { name: 'Original colors' });
    assert.equal(await original.getAttribute('aria-pressed'), 'false');
    await original.click();
    await eventually(async () => (await rootFilter()) === 'none', 5_000, 'original colours');
    assert.equal(await original.getAttribute('aria-pressed'), 'true');

    mail.html = '<style>@media (prefers-color-scheme: dark) { p { color: #eee } }</style><p>Own dark colours</p>';
    await showMail(s.page);
    assert.equal(await rootFilter(), 'none');
    assert.equal(await frameDoc(s.page, (d) => d.defaultView.getComputedStyle(d.body).backgroundColor), 'rgb(18, 18, 18)');
    assert.equal(await s.page.getByRole('button', { name: 'Original colors' }).count(), 0);
  });
});

describe('rail, folders and menus', () => {
  const s = useSession();

  test('accounts, their folders and their menus', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').waitFor();
    const accounts = (await s.engine.request('GET', '/accounts')).body;
    const boxes = (await s.engine.request('GET', '/mailboxes')).body;
    const account = accounts[0];
    const unread = boxes.find((m) => m.accountId === account.id && m.role === 'inbox')?.unread ?? 0;
    const name = `${account.name}, ${account.email}` + (unread > 0 ? `, ${unread} unread` : '');
    const button = s.page.getByRole('button', { name, exact: true });
    await button.click();
    assert.equal(await button.getAttribute('aria-current'), 'true');
    await s.page.getByTestId('sync-status').getByText(`${account.name}, ${account.email}`).waitFor();

    // The folder menu lists the roles first, then the account's own folders.
    await s.page.getByRole('button', { name: 'Inbox', exact: true }).click();
    const menu = s.page.locator('#folder-menu');
    const entries = await menu.getByRole('button').allInnerTexts();
    const own = boxes.filter((m) => m.accountId === account.id);
    assert.equal(entries.length, own.length + 1);
    assert.match(entries[0], /^Inbox/);
    assert.match(entries[1], /^Unread/);
    await s.page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);

    // The account's native menu leads to the removal dialog; Cancel leaves everything.
    await s.page.evaluate(() => (window.__chooseMenuItem = (items) => items.find((i) => i.text === 'Remove Account…')?.id));
    await button.click({ button: 'right' });
    const dialog = s.page.getByRole('dialog', { name: `Remove “${account.name}”?` });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await dialog.count(), 0);
    assert.equal((await s.engine.request('GET', '/accounts')).body.length, accounts.length);

    // The page's own menu only where text can be selected.
    const prevented = (locator) =>
      locator.evaluate((el) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      });
    await s.page.locator('button[data-thread-id]').first().click();
    assert.equal(await prevented(s.page.getByTestId('subject')), false);
    assert.equal(await prevented(s.page.getByRole('searchbox', { name: 'Search messages' })), false);
    assert.equal(await prevented(s.page.getByTestId('sync-status')), true);
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('the error bar', () => {
  const s = useSession();

  test('"Try again" refreshes over the running event stream and goes away when that works', async () => {
    let refuse = true;
    const streams = [];
    s.page.on('request', (r) => {
      if (/\/events(\?|$)/.test(r.url())) streams.push(r.url());
    });
    await s.browser.context.route(/\/accounts$/, (route) => {
      if (!refuse) return route.continue();
      return route.fulfill({ status: 500, json: { error: 'the store is busy' } });
    });
    const [account] = (await s.engine.request('GET', '/accounts')).body;
    const accountButton = s.page.getByRole('button', { name: `${account.name}, ${account.email}` }).first();
    await s.page.goto(`${pages.origin}/`);
    const bar = s.page.getByTestId('error-bar');
    await bar.getByText('the store is busy').waitFor();
    assert.equal(await accountButton.count(), 0);
    // Once its event stream is up the page reads again only what it showed from before: the
    // refused accounts wait for the click, which finds the stream already running.
    await eventually(async () => streams.length > 0, 10_000, 'the stream');
    const tryAgain = bar.getByRole('button', { name: 'Try again' });
    await tryAgain.waitFor();
    refuse = false;
    await tryAgain.click();
    await accountButton.waitFor();
    await eventually(async () => (await bar.count()) === 0, 5_000, 'the bar to go');
    assert.equal(streams.length, 1);
  });
});

const boxOf = (locator) => locator.evaluate((e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; });
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('the reader beside a hidden sidebar', () => {
  const s = useSession();

  test('the sidebar toggle keeps clear of the toolbar and of the loading line; Trash trashes', async () => {
    // A conversation's answer is held, once `held` is set, until the test has looked at the
    // loading line.
    let held = null;
    let release;
    await s.browser.context.route(/\/threads\/[^/?]+\?/, async (route) => {
      await held;
      return route.continue();
    });
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').click();
    await s.page.getByTestId('subject').waitFor();
    await s.page.keyboard.press('Control+Shift+s');
    const toggle = s.page.getByRole('button', { name: 'Show sidebar' });
    await eventually(() => sidebarFolded(s.page), 5_000, 'the sidebar hidden');
    await eventually(() => toggleBesideRail(s.page, 'Show sidebar'), 5_000, 'the toggle beside the rail');
    const toolbar = s.page.getByRole('toolbar', { name: 'Conversation' });
    const toggleBox = await boxOf(toggle);
    for (const button of await toolbar.getByRole('button').all())
      assert.ok(!overlaps(toggleBox, await boxOf(button)), `${await button.getAttribute('aria-label')} clear of the toggle`);
    await s.page.screenshot({ path: resolve(artefacts, 'reader-sidebar-hidden.png') });

    // A click in the middle of Trash trashes the conversation and leaves the sidebar hidden.
    await toolbar.getByRole('button', { name: 'Move to Trash' }).click();
    await eventually(async () => (await row(s.page, 't1').count()) === 0, 5_000, 't1 gone from the inbox');
    assert.ok(await sidebarFolded(s.page), 'the sidebar still hidden');

    // While a conversation loads, its status line sits below the toggle, in both sidebar states.
    for (const hidden of [true, false]) {
      held = new Promise((r) => (release = r));
      if (hidden) {
        await s.page.locator('body').focus();
        await s.page.keyboard.press('ArrowDown');
      } else {
        await s.page.keyboard.press('Control+Shift+s');
        await eventually(async () => (await sidebarWidth(s.page)) > 400, 5_000, 'the sidebar shown');
        const unselected = s.page.locator('button[data-thread-id]:not([aria-current="true"])').first();
        await unselected.click();
      }
      const loading = s.page.getByText('Loading email…');
      await loading.waitFor();
      await s.page.getByText('Opening the conversation saved on this computer…').waitFor();
      // Nothing in the pane moves while it waits: whatever moved would be drawn again in every frame.
      const moving = await s.page.evaluate(() =>
        document.getAnimations().filter((a) => a.effect?.target?.closest?.('main')).map((a) => a.animationName ?? a.transitionProperty ?? 'animation'),
      );
      assert.deepEqual(moving, [], 'nothing moving in the loading pane');
      const name = hidden ? 'Show sidebar' : 'Hide sidebar';
      assert.ok(!overlaps(await boxOf(loading), await boxOf(s.page.getByRole('button', { name }))), `loading line clear of the toggle (hidden: ${hidden})`);
      await s.page.screenshot({ path: resolve(artefacts, `reader-loading-${hidden ? 'hidden' : 'shown'}.png`) });
      release();
      await s.page.getByTestId('subject').waitFor();
    }
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('opening a conversation', () => {
  const s = useSession();

  test('the click changes only the rows, reading no layout; the pane follows once that frame is drawn', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't2').click();
    const subject = s.page.getByTestId('subject');
    await subject.waitFor();
    const before = await subject.textContent();
    await nextFrames(s.page);
    // Every read of the page's layout made while the click is handled: any of them lays out at
    // once whatever the click changed, before the frame would.
    const atClick = await row(s.page, 't1').evaluate((button) => {
      const reads = [];
      const undo = [];
      let watching = true;
      const watch = (proto, name) => {
        const own = Object.getOwnPropertyDescriptor(proto, name);
        const wrapped = own.get
          ? { ...own, get() { if (watching) reads.push(name); return own.get.call(this); } }
          : { ...own, value(...args) { if (watching) reads.push(name); return own.value.apply(this, args); } };
        Object.defineProperty(proto, name, wrapped);
        undo.push(() => Object.defineProperty(proto, name, own));
      };
      for (const name of ['scrollTop', 'scrollLeft', 'scrollHeight', 'scrollWidth', 'clientHeight', 'clientWidth', 'getBoundingClientRect', 'getClientRects', 'scrollIntoView'])
        watch(Element.prototype, name);
      for (const name of ['offsetHeight', 'offsetWidth', 'offsetTop', 'offsetLeft', 'innerText']) watch(HTMLElement.prototype, name);
      const subjectThen = document.querySelector('[data-testid="subject"]');
      button.click();
      // A task queued now runs before the one the pane waits for, which the frame queues.
      return new Promise((resolve) =>
        setTimeout(() => {
          watching = false;
          for (const u of undo) u();
          const subjectNow = document.querySelector('[data-testid="subject"]');
          resolve({ reads, selected: button.getAttribute('aria-current'), samePane: subjectNow === subjectThen && subjectNow.isConnected, subject: subjectNow?.textContent });
        }),
      );
    });
    assert.deepEqual(atClick, { reads: [], selected: 'true', samePane: true, subject: before });
    await eventually(async () => (await subject.isVisible()) && (await subject.textContent()) !== before, 5_000, 'the pane showing t1');
    assert.ok((await row(s.page, 't1').textContent()).includes(await subject.textContent()), 'the subject of t1');
    assert.equal(await s.page.locator('[data-testid="subject"]').count(), 1);
  });

  test("the pane keeps its conversation until the frame after the click, also when the next one's answer comes first", async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't2').click();
    const subject = s.page.getByTestId('subject');
    await subject.waitFor();
    const before = await subject.textContent();
    // An unread one: marking it read, once its answer is in, shows that the answer was taken.
    const target = await s.page.locator('button[data-thread-id][data-unread="true"]:not([aria-current="true"])').first().getAttribute('data-thread-id');
    // The page's frames are held, so the answer comes before the frame the pane waits for.
    await row(s.page, target).evaluate((b) => {
      window.__heldFrames = [];
      window.__realFrame = window.requestAnimationFrame;
      window.requestAnimationFrame = (run) => window.__heldFrames.push(run);
      b.click();
    });
    await eventually(async () => (await unreadOf(s.page, target)) === 'false', 5_000, 'the answer taken');
    assert.equal(await subject.textContent(), before);
    assert.equal(await s.page.getByText('Loading email…').count(), 0);
    await s.page.evaluate(() => {
      window.requestAnimationFrame = window.__realFrame;
      for (const run of window.__heldFrames) run(performance.now());
    });
    await eventually(async () => (await subject.isVisible()) && (await subject.textContent()) !== before, 5_000, `the pane showing ${target}`);
    assert.ok((await row(s.page, target).textContent()).includes(await subject.textContent()), `the subject of ${target}`);
  });

  test('shows its subject together with the newest message, however long that message is', async () => {
    // The newest message is made long enough that the pane scrolls.
    await s.browser.context.route(/\/threads\/t1\?/, async (route) => {
      try {
        const answer = await route.fetch();
        const thread = await answer.json();
        if (thread.messages) Object.assign(thread.messages.at(-1), { html: '', body: Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of the newest message.`).join('\n') });
        await route.fulfill({ response: answer, json: thread });
      } catch (e) {
        unlessClosed(e);
      }
    });
    await s.page.setViewportSize({ width: 1280, height: 720 });
    await s.page.emulateMedia({ reducedMotion: 'reduce' });
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').click();
    const subject = s.page.getByTestId('subject');
    await subject.waitFor();
    const pane = s.page.getByRole('article', { name: 'Email reading pane' }).locator('.overflow-y-auto').first();
    const newest = s.page.locator('[data-message-id="m4"]');
    await newest.getByText('Line 120 of the newest message.').waitFor({ state: 'attached' });
    assert.ok(await pane.evaluate((e) => e.scrollHeight > e.clientHeight), 'the pane scrolls');
    const paneBox = await boxOf(pane);
    const subjectBox = await boxOf(subject);
    assert.ok(subjectBox.top >= paneBox.top && subjectBox.bottom <= paneBox.bottom, 'the subject in view');
    assert.ok((await boxOf(newest)).top < paneBox.bottom, 'the newest message starts in view');
  });

  test('brings the newest message to the top when its header would start below the pane', async () => {
    // A window short enough that the older messages' rows push the newest one's header out of view.
    await s.page.setViewportSize({ width: 1280, height: 420 });
    await s.page.emulateMedia({ reducedMotion: 'reduce' });
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').click();
    await s.page.getByTestId('subject').waitFor();
    const pane = s.page.getByRole('article', { name: 'Email reading pane' }).locator('.overflow-y-auto').first();
    const header = s.page.locator('[data-message-id="m4"] .message-header');
    await eventually(async () => {
      const [paneBox, headerBox] = [await boxOf(pane), await boxOf(header)];
      return headerBox.top >= paneBox.top && headerBox.bottom <= paneBox.bottom;
    }, 5_000, "the newest message's header in view");
    assert.ok(await pane.evaluate((e) => e.scrollTop > 0), 'the pane scrolled to it');
  });
});

describe('pictures in dark mail', () => {
  const s = useSession({ colorScheme: 'dark' });

  test('keep their own colours, and a remote picture that fails takes no room', async () => {
    const mail = { html: `<p>Holiday photos</p><img id="photo" alt="" src="${colourBlocksBmp()}">` };
    await routeHostileMail(s, mail);
    await s.page.goto(`${pages.origin}/`);
    await showMail(s.page);
    await eventually(() => frameDoc(s.page, (d) => d.querySelectorAll('.vl-pictures img').length === 1), 5_000, 'the picture copy');
    await nextFrames(s.page, 3);
    const frame = await boxOf(s.page.locator('iframe[title="Message"]'));
    const photo = await frameDoc(s.page, (d) => { const r = d.querySelector('#user-content-photo').getBoundingClientRect(); return { left: r.left, top: r.top }; });
    const shot = resolve(artefacts, 'dark-mail-picture.png');
    await s.page.screenshot({ path: shot });
    testColours.forEach((colour, i) => {
      const got = pixelAt(shot, frame.left + photo.left + 40 * i + 20, frame.top + photo.top + 20);
      assert.ok(closeColour(got, colour), `block ${i}: ${got} for ${colour}`);
    });
    // The text around it is still inverted: the frame's background is dark.
    assert.ok(pixelAt(shot, frame.left + 2, frame.top + 2).every((v) => v < 40), 'dark background');

    // A remote picture blocked shows its placeholder, light on the dark mail.
    mail.html = '<p>Before</p><img id="banner" src="https://remote.example/banner.png" width="300" height="120" alt="Banner"><p>After</p>';
    await showMail(s.page);
    await s.page.getByRole('button', { name: 'Load images' }).waitFor();
    await eventually(() => frameDoc(s.page, (d) => d.querySelector('#user-content-banner')?.complete === true), 5_000, 'the blocked picture settled');
    await nextFrames(s.page, 3);
    const placeholder = resolve(artefacts, 'dark-mail-blocked-picture.png');
    await s.page.frameLocator('iframe[title="Message"]').locator('#user-content-banner').screenshot({ path: placeholder });
    assert.ok(lightest(placeholder) > 0.5, `the placeholder is seen: lightest ${lightest(placeholder)}`);

    // A remote picture that cannot be loaded after "Load images" leaves no empty box behind.
    await s.browser.context.route(/\/\/remote\.example\/missing/, (route) => route.fulfill({ status: 404, body: '' }));
    mail.html = '<p>Before</p><img src="https://remote.example/missing.png" width="600" height="740" alt="Banner"><p>After</p>';
    await showMail(s.page);
    await s.page.getByRole('button', { name: 'Load images' }).click();
    await eventually(() => frameDoc(s.page, (d) => d.defaultView.getComputedStyle(d.querySelector('img')).display === 'none'), 5_000, 'the broken picture hidden');
    await eventually(async () => (await s.page.locator('iframe[title="Message"]').evaluate((f) => f.offsetHeight)) < 200, 5_000, 'a short frame');
    assert.deepEqual(s.browser.problems.filter((p) => !blocked.test(p) && !/404|Failed to load resource/.test(p)), []);
  });
});

describe('context menus', () => {
  const s = useSession();

  test('show their shortcuts and open from the keyboard below the focused element', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').click();
    await s.page.getByTestId('subject').waitFor();
    const menuCalls = async () => (await s.browser.calls()).filter((c) => c.command === 'shell:popup_menu');
    await row(s.page, 't1').click({ button: 'right', position: { x: 30, y: 20 } });
    const rowBox = await boxOf(row(s.page, 't1'));
    let [call] = await eventually(menuCalls, 5_000, 'the menu');
    const byText = Object.fromEntries(call.args.items.filter((i) => i.text).map((i) => [i.text, i.accelerator ?? null]));
    assert.equal(byText['Open'], null);
    assert.equal(byText['Reply'], 'CmdOrCtrl+R');
    assert.equal(byText['Reply All'], 'Shift+CmdOrCtrl+R');
    assert.equal(byText['Forward'], 'Shift+CmdOrCtrl+F');
    assert.equal(byText['Mark as Unread'] ?? byText['Mark as Read'], 'CmdOrCtrl+U');
    assert.equal(byText['Star'] ?? byText['Unstar'], 'CmdOrCtrl+S');
    assert.equal(byText['Archive'], 'CmdOrCtrl+E');
    // Named as the shortcut help and the reader's toolbar name it.
    assert.equal(byText['Move to Trash'], 'Delete');
    assert.deepEqual([call.args.x, call.args.y], [Math.round(rowBox.left + 30), Math.round(rowBox.top + 20)]);

    for (const key of ['Shift+F10', 'ContextMenu']) {
      const before = (await menuCalls()).length;
      await s.page.mouse.move(700, 500);
      await row(s.page, 't1').focus();
      await s.page.keyboard.press(key);
      call = (await eventually(async () => { const all = await menuCalls(); return all.length > before && all; }, 5_000, key)).at(-1);
      assert.deepEqual([call.args.x, call.args.y], [Math.round(rowBox.left + 8), Math.round(rowBox.bottom)], key);
    }
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('small things in the list and the help', () => {
  const s = useSession();

  test('Linux words, the shortcut help lists what works in this build, and the Folders button of an empty window', async () => {
    await s.page.goto(`${pages.origin}/`);
    await row(s.page, 't1').waitFor();
    const empty = s.page.getByRole('region', { name: 'Email reading pane' });
    await empty.getByText('↑ ↓ to choose · Ctrl+E archive · Ctrl+U read / unread · Ctrl+S star').waitFor();
    const help = s.page.getByRole('button', { name: 'Keyboard shortcuts' });
    // A keyboard icon, not a key cap reading just "Ctrl".
    assert.equal((await help.innerText()).trim(), '');
    assert.equal(await help.locator('svg.lucide-keyboard').count(), 1);
    await help.click();
    const dialog = s.page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    const actions = await dialog.locator('dt').allInnerTexts();
    // Reply, forward and new message are listed once the composer is in the build (as it is now).
    assert.deepEqual(actions, ['Move between messages', 'Archive', 'Move to Trash', 'Read / unread', 'Star / unstar', 'Undo email action', 'Reply', 'Reply all', 'Forward', 'New message']);
    assert.deepEqual(await dialog.locator('dd').allInnerTexts(), ['↑ / ↓', 'Ctrl+E', 'Delete', 'Ctrl+U', 'Ctrl+S', 'Ctrl+Z', 'Ctrl+R', 'Ctrl+Shift+R', 'Ctrl+Shift+F', 'Ctrl+N']);
    await s.page.screenshot({ path: resolve(artefacts, 'shortcut-help.png') });
    await dialog.getByRole('button', { name: 'Done' }).click();
    // No command-key sign anywhere on a Linux page, in its text or its tooltips.
    assert.equal(await s.page.evaluate(() => document.body.innerText.includes('⌘') || [...document.querySelectorAll('[title]')].some((e) => e.title.includes('⌘'))), false);
    assert.equal(await tooltipOf(s.page, s.page.getByRole('button', { name: 'Settings', exact: true })), 'Settings (Ctrl+,)');
    assert.deepEqual(s.browser.problems, []);
  });

  test('a message with no sender, subject or recipients says so in its row and its header', async () => {
    const nobody = { name: '', email: '' };
    await s.browser.context.route(/\/threads\?/, async (route) => {
      try {
        const list = await (await route.fetch()).json();
        for (const t of list) if (t.id === 't1') Object.assign(t, { subject: '', participants: [nobody] });
        await route.fulfill({ json: list });
      } catch (e) {
        unlessClosed(e);
      }
    });
    await s.browser.context.route(/\/threads\/t1\?/, async (route) => {
      try {
        const answer = await route.fetch();
        const thread = await answer.json();
        thread.subject = '';
        for (const m of thread.messages ?? []) Object.assign(m, { from: nobody, to: [], cc: [] });
        await route.fulfill({ response: answer, json: thread });
      } catch (e) {
        unlessClosed(e);
      }
    });
    await s.page.goto(`${pages.origin}/`);
    const line = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
    await row(s.page, 't1').waitFor();
    assert.match(await line(row(s.page, 't1')), /^(Unread\. )?\(no sender\) .*\(no subject\)/);
    await row(s.page, 't1').click();
    await s.page.getByTestId('subject').waitFor();
    assert.equal(await line(s.page.getByTestId('subject')), '(no subject)');
    const header = s.page.locator('li[data-message-id]').last().locator('.message-header');
    assert.match(await line(header), /^\? \(no sender\) .*To \(no recipients\)$/);
    assert.deepEqual(s.browser.problems, []);
  });

  test('with no accounts the Folders button opens nothing', async () => {
    await s.browser.context.route(/\/(accounts|mailboxes)$/, (route) => route.fulfill({ json: [] }));
    await s.browser.context.route(/\/threads\?/, (route) => route.fulfill({ json: [] }));
    await s.page.goto(`${pages.origin}/`);
    await s.page.getByText('No accounts yet').waitFor();
    const folders = s.page.getByRole('button', { name: 'Folders' });
    assert.equal(await folders.isDisabled(), true);
    await folders.click({ force: true });
    assert.equal(await s.page.locator('#folder-menu').count(), 0);
    await s.page.screenshot({ path: resolve(artefacts, 'no-accounts.png') });
  });

  test('the error bar keeps "Try again" on one line beside a long error', async () => {
    await s.browser.context.route(/\/accounts$/, (route) =>
      route.fulfill({ status: 500, json: { error: 'the store is busy because another program holds its lock; close it and the mail comes back' } }),
    );
    await s.page.goto(`${pages.origin}/`);
    const tryAgain = s.page.getByTestId('error-bar').getByRole('button', { name: 'Try again' });
    await tryAgain.waitFor();
    const lines = await tryAgain.evaluate((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1);
    await s.page.screenshot({ path: resolve(artefacts, 'error-bar.png') });
  });
});
