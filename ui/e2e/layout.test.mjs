// Where the window's parts sit against each other, in chromium against the demo engine: every view
// ends above the message box at the bottom, the bars rise above it, modal dialogs cover it, a
// control that cannot act looks it and says why, and a tooltip covers no neighbour and goes with
// its control.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, useSession } from './support/session.mjs';
import { servePages } from './support/server.mjs';
import { shownTooltip, tooltipOf } from './support/tooltips.mjs';

let pages;
before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
});
after(async () => {
  await pages.close();
});

const box = (page) => page.getByRole('textbox', { name: 'Message Zorvi' });
const dockTop = (page) => page.getByTestId('assistant-dock').evaluate((d) => d.getBoundingClientRect().top);

/** Grows the message box with three lines of text, as a user writing a longer question does. */
async function growBox(page) {
  await box(page).click();
  await box(page).fill('First line\nSecond line\nThird line');
  await eventually(() => box(page).evaluate((b) => b.rows === 3), 5_000, 'the box grown');
}

/** The bottom of every part of the main area, apart from the sidebar toggle above it. */
const viewBottoms = (page) =>
  page.evaluate(() =>
    [...document.querySelector('main').children]
      .filter((c) => getComputedStyle(c).position !== 'absolute')
      .map((c) => c.getBoundingClientRect().bottom),
  );

describe('the message box covers nothing', () => {
  const s = useSession(() => pages.origin);

  const views = [
    { name: 'the reader', open: (page) => page.locator('button[data-thread-id="t1"]').click(), ready: (page) => page.getByTestId('subject') },
    { name: 'the calendar', open: (page) => page.getByRole('button', { name: 'Calendar', exact: true }).click(), ready: (page) => page.getByRole('region', { name: 'Calendar' }) },
    { name: 'the tasks', open: (page) => page.getByRole('button', { name: 'Tasks', exact: true }).click(), ready: (page) => page.getByTestId('tasks-view') },
    { name: 'the assistant', open: (page) => page.getByRole('button', { name: 'Assistant', exact: true }).click(), ready: (page) => page.getByRole('region', { name: 'Assistant' }) },
  ];
  for (const view of views) {
    test(`${view.name} ends above the box, grown or not`, async () => {
      const { page } = s;
      await page.goto(`${pages.origin}/`);
      await page.locator('button[data-thread-id="t1"]').waitFor();
      await view.open(page);
      await view.ready(page).first().waitFor();
      for (const grown of [false, true]) {
        if (grown) await growBox(page);
        const top = await dockTop(page);
        const bottoms = await viewBottoms(page);
        assert.ok(bottoms.length > 0);
        for (const b of bottoms) assert.ok(b <= top + 0.5, `${grown ? 'grown' : 'resting'}: the view ends at ${b}, the box starts at ${top}`);
      }
    });
  }

  test("the reader's last buttons, scrolled to the bottom, stay above the grown box", async () => {
    const { page } = s;
    await page.setViewportSize({ width: 1200, height: 560 });
    await page.goto(`${pages.origin}/`);
    await page.locator('button[data-thread-id="t1"]').click();
    // The buttons under the last message, not the toolbar's of the same names.
    const last = (name) => page.getByRole('article', { name: 'Email reading pane' }).locator('ol').getByRole('button', { name, exact: true });
    await last('Reply').waitFor();
    await growBox(page);
    await page.getByRole('article', { name: 'Email reading pane' }).evaluate((a) => {
      const pane = a.querySelector('.overflow-y-auto');
      pane.scrollTop = pane.scrollHeight;
    });
    const top = await dockTop(page);
    for (const name of ['Reply', 'Forward']) {
      const box = await last(name).boundingBox();
      assert.ok(box.y + box.height <= top + 0.5, `${name} ends at ${box.y + box.height}, the box starts at ${top}`);
    }
  });

  test('the error bar rises above the box and its caption', async () => {
    const { page, browser } = s;
    await browser.context.route(/\/accounts$/, (route) => route.fulfill({ status: 500, json: { error: 'the store is busy' } }));
    await page.goto(`${pages.origin}/`);
    const bar = page.getByTestId('error-bar');
    await bar.waitFor();
    await page.getByTestId('context-summary').waitFor();
    const barBox = await bar.boundingBox();
    assert.ok(barBox.y + barBox.height <= (await dockTop(page)) + 0.5, 'the bar ends above the box');
  });

  test('a modal dialog covers and dims the box', async () => {
    const { page } = s;
    await page.goto(`${pages.origin}/`);
    await page.locator('button[data-thread-id="t1"]').waitFor();
    const send = page.getByTestId('assistant-dock').locator('button[type="submit"]');
    const at = await send.boundingBox();
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const hit = await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('[data-testid="assistant-dock"]'), {
      x: at.x + at.width / 2,
      y: at.y + at.height / 2,
    });
    assert.equal(hit, false, 'the box is under the dialog');
    const dim = await dialog.evaluate((d) => getComputedStyle(d, '::backdrop').backgroundColor);
    const alpha = Number(dim.match(/rgba?\(([^)]+)\)/)[1].split(',')[3] ?? 1);
    assert.ok(alpha >= 0.25, `the backdrop dims what is under it (${dim})`);
  });
});

describe('a control that cannot act looks it and says why', () => {
  const s = useSession(() => pages.origin);

  const noAccounts = async ({ browser }) => {
    await browser.context.route(/\/(accounts|mailboxes)$/, (route) => route.fulfill({ json: [] }));
    await browser.context.route(/\/threads\?/, (route) => route.fulfill({ json: [] }));
  };
  const cases = [
    {
      name: "the box's send while Zorvi is off",
      prepare: async () => {},
      open: async (page) => {
        await page.getByTestId('context-summary').getByText('Zorvi is off').waitFor();
        await box(page).fill('What is due today?');
      },
      control: (page) => page.getByRole('button', { name: 'Send message to Zorvi' }),
      title: 'Connect and enable Brisel AI in Settings',
    },
    {
      name: 'Send with no account',
      prepare: noAccounts,
      open: async (page) => {
        await page.getByText('No accounts yet').waitFor();
        await page.getByRole('button', { name: 'New message' }).click();
      },
      control: (page) => page.getByRole('button', { name: 'Send', exact: true }),
      title: 'Add an account to send mail',
    },
    {
      name: 'Sign in with Google in a build without a Google client',
      prepare: async (session) => {
        await noAccounts(session);
        await session.browser.context.route(/\/oauth\/google\/config$/, (route) => route.fulfill({ json: { configured: false } }));
      },
      open: async (page) => {
        await page.getByRole('button', { name: 'Add account' }).first().click();
        await page.getByRole('dialog', { name: 'Add an account' }).getByRole('alert').waitFor();
      },
      control: (page) => page.getByRole('button', { name: 'Sign in with Google' }),
      title: 'Google sign-in is unavailable in this build. Contact the app publisher for an updated app.',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await c.prepare(s);
      await s.page.goto(`${pages.origin}/`);
      await c.open(s.page);
      const control = c.control(s.page);
      await control.waitFor();
      assert.equal(await control.isDisabled(), true);
      assert.equal(await tooltipOf(s.page, control), c.title);
      const opacity = Number(await control.evaluate((b) => getComputedStyle(b).opacity));
      assert.ok(opacity < 0.6, `it looks disabled (opacity ${opacity})`);
      await control.hover({ force: true });
      const hovered = Number(await control.evaluate((b) => getComputedStyle(b).opacity));
      assert.equal(hovered, opacity, 'and pointing at it changes nothing');
    });
  }
});

describe('a tooltip covers no neighbour and goes with its control', () => {
  const s = useSession(() => pages.origin);

  const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  test("a rail button's tooltip sits to its right, over none of the rail's icons", async () => {
    const { page } = s;
    await page.goto(`${pages.origin}/`);
    await page.locator('button[data-thread-id="t1"]').waitFor();
    const rail = page.getByRole('navigation', { name: 'Accounts' }).getByRole('button');
    const buttons = await rail.all();
    assert.ok(buttons.length >= 3, 'the rail has icons above and below one another');
    const boxes = await Promise.all(buttons.map((b) => b.boundingBox()));
    for (const [i, button] of buttons.entries()) {
      const name = await button.getAttribute('aria-label');
      await button.hover();
      const tip = shownTooltip(page);
      await tip.waitFor();
      const at = await tip.boundingBox();
      assert.ok(at.x >= boxes[i].x + boxes[i].width, `${name}: the tooltip starts right of its icon`);
      for (const [j, other] of boxes.entries()) assert.equal(overlaps(at, other), false, `${name}: the tooltip covers rail icon ${j}`);
    }
  });

  // control | its tooltip | the composer's fields it must leave in sight
  const cases = [
    { name: 'Close and save draft', tip: 'Close and save draft', clear: ['From', 'To'] },
    { name: 'Discard draft', tip: 'Close without saving', clear: [] },
    { name: 'Send', tip: 'Send (Ctrl+Enter)', clear: [] },
  ];
  for (const c of cases) {
    test(`the tooltip of the composer's ${c.name} says "${c.tip}", covers none of its fields, and goes when the composer closes under the pointer`, async () => {
      const { page, browser } = s;
      // The demo's accounts cannot send; as mail accounts, Send is enabled and tells its keys.
      await browser.context.route(/\/accounts$/, async (route) => {
        const accounts = await (await route.fetch()).json();
        await route.fulfill({ json: accounts.map((a) => ({ ...a, provider: 'imap' })) });
      });
      await page.goto(`${pages.origin}/`);
      await page.getByRole('button', { name: 'New message' }).click();
      const composer = page.getByRole('form', { name: 'New message' });
      const control = composer.getByRole('button', { name: c.name, exact: true });
      await control.hover();
      await shownTooltip(page).getByText(c.tip, { exact: true }).waitFor();
      const at = await shownTooltip(page).boundingBox();
      for (const label of c.clear) {
        const field = await composer.getByLabel(label, { exact: true }).boundingBox();
        assert.equal(overlaps(at, field), false, `the tooltip covers the ${label} field`);
      }
      await page.keyboard.press('Escape');
      await composer.waitFor({ state: 'detached' });
      assert.equal(await shownTooltip(page).count(), 0, 'no tooltip outlives its button');
    });
  }
});

describe("an account's sync error is read whole", () => {
  const s = useSession(() => pages.origin);

  test('a long error wraps under the list header instead of being cut, and all inboxes name each failing account', async () => {
    const { page } = s;
    const sentence =
      '127.0.0.1 keeps refusing to hand over one message in Lists/dev ("Quarterly figures"), so it is left aside and tried again later. If this goes on, ask your mail provider to check the server.';
    await page.route((url) => url.pathname === '/accounts', async (route) => {
      if (route.request().method() !== 'GET') return route.fallback();
      const answer = await route.fetch();
      const accounts = await answer.json();
      accounts[0].sync = { ...(accounts[0].sync ?? {}), state: 'error', error: sentence };
      return route.fulfill({ response: answer, json: accounts });
    });
    await page.goto(`${pages.origin}/`);
    await page.locator('button[data-thread-id="t1"]').waitFor();
    const accounts = (await s.engine.request('GET', '/accounts')).body;
    const status = page.getByTestId('sync-status');
    const failing = status.getByText(`Couldn't sync ${accounts[0].name}`);
    await failing.waitFor();
    assert.equal(await failing.getAttribute('title'), `${accounts[0].name}: ${sentence}`);

    await page.getByRole('button', { name: new RegExp(`^${accounts[0].name}, ${accounts[0].email}`) }).click();
    const line = status.getByText(`Couldn't sync: ${sentence}`);
    await line.waitFor();
    const shown = await line.evaluate((el) => ({ clipped: el.scrollWidth > el.clientWidth + 1, height: el.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(el).lineHeight) }));
    assert.equal(shown.clipped, false);
    assert.ok(shown.height > 1.5 * shown.lineHeight, `the sentence takes ${shown.height}px, one line is ${shown.lineHeight}px`);
  });
});

describe("an account's notice is not a failed sync", () => {
  const s = useSession(() => pages.origin);

  // What the account line shows for each sync record of the account: a notice (a folder held back,
  // something the server refused) in its own words with nothing to retry, kept while mail is
  // imported, the progress beside it; a failed sync as before.
  test('a notice stands beside the import progress and offers no "Try again"', async () => {
    const { page } = s;
    const notice =
      '127.0.0.1 reports changes in Lists/dev at every look that never settle, so that folder is now synced only every 8 seconds; the other folders sync as usual. If this goes on, ask your mail provider to check the server.';
    const failure = '127.0.0.1 stopped answering. Try again later.';
    const cases = [
      { what: 'a notice', sync: { state: 'error', done: 0, total: 0, error: notice, notice: true }, sentence: notice, progress: null, tryAgain: false },
      { what: 'a notice while mail is imported', sync: { state: 'importing', done: 7, total: 31, error: notice, notice: true }, sentence: notice, progress: 'Importing 7 of 31', tryAgain: false },
      { what: 'a failed sync', sync: { state: 'error', done: 0, total: 0, error: failure }, sentence: `Couldn't sync: ${failure}`, progress: null, tryAgain: true },
      { what: 'an import after a failed sync', sync: { state: 'importing', done: 7, total: 31, error: failure }, sentence: null, progress: 'Importing 7 of 31', tryAgain: false },
    ];
    let shown;
    await page.route((url) => url.pathname === '/accounts', async (route) => {
      if (route.request().method() !== 'GET') return route.fallback();
      const answer = await route.fetch();
      const accounts = await answer.json();
      accounts[0].sync = shown;
      return route.fulfill({ response: answer, json: accounts });
    });
    const accounts = (await s.engine.request('GET', '/accounts')).body;
    const { name, email } = accounts[0];
    const status = page.getByTestId('sync-status');
    for (const c of cases) {
      shown = c.sync;
      await page.goto(`${pages.origin}/`);
      const accountButton = page.getByRole('button', { name: new RegExp(`^${name}, ${email}`) });
      await accountButton.click();
      if (c.sentence) await status.getByText(c.sentence, { exact: true }).waitFor();
      if (c.progress) await status.getByText(c.progress).waitFor();
      assert.equal(await status.getByRole('progressbar', { name: 'Import progress' }).count(), c.progress ? 1 : 0, c.what);
      assert.equal(await status.getByRole('button', { name: 'Try again' }).count(), c.tryAgain ? 1 : 0, c.what);
      if (!c.sentence) assert.equal(await status.getByText(failure).count(), 0, c.what);
      if (c.sync.notice) assert.equal(await status.getByText("Couldn't sync").count(), 0, c.what);
      const failed = c.sync.state === 'error' && !c.sync.notice;
      assert.equal(/couldn't sync/.test(await accountButton.getAttribute('aria-label')), failed, c.what);
    }
  });
});
