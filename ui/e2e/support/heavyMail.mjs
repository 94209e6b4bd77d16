// Mail built to hold the window, shared by the reader's browser tests and its click bench: the
// mails, a server that hands one to the page as the engine's answer for conversation `t1`, a
// probe that records how long each click waited for the page, and the mail's being shown.
import { createServer } from 'node:http';
import { unlessClosed } from './browser.mjs';

/**
 * A newsletter of tables in tables, styles and links, `bytes` long or holding `elements` elements
 * (as the reader counts them from the text), whichever comes first. Its outer table has no set
 * width and its items are tables of full width: the shape the browser lays out again whole now
 * and then while the mail is fed into its frame.
 */
function newsletter({ bytes = Infinity, elements = Infinity }) {
  const item = (i) =>
    `<table style="width:100%" role="presentation"><tr><td style="padding:4px"><a href="https://example.org/item/${i}" style="color:#1a4c8b">Item ${i}</a>` +
    `<p style="font-family:Georgia,serif;margin:0">Quarterly figures and a long line of words for the report, part ${i}.</p></td></tr></table>`;
  const [head, tail] = ['<html><head><style>td { font-size: 14px }</style></head><body><table><tr><td>', '</td></tr></table></body></html>'];
  const opened = (text) => text.match(/<[a-zA-Z]/g).length;
  const items = [];
  for (let i = 0, size = 0, count = opened(head); size + item(i).length <= bytes && count + opened(item(i)) <= elements; i++) {
    items.push(item(i));
    size += items.at(-1).length;
    count += opened(items.at(-1));
  }
  return `${head}${items.join('')}${tail}`;
}

// `plain`: past the limits for formatted display; `compared`: also sanitised and fed a piece at a
// time against one pass.
export const heavyMail = [
  { name: '5 MB of HTML', html: '<div>' + '<p>Quarterly figures and a long line of words for the report.</p>'.repeat(80_000) + '</div>', plain: true },
  { name: '10,000-deep nesting', html: '<table><tr><td>'.repeat(10_000) + 'deep' + '</td></tr></table>'.repeat(10_000), plain: true },
  { name: '5,000 links', html: Array.from({ length: 5_000 }, (_, i) => `<a href="https://example.org/${i}">link ${i}</a> `).join(''), plain: false, compared: true },
  { name: 'a newsletter of 1.9 MB', html: newsletter({ bytes: 1_900_000 }), plain: true, compared: true },
  { name: 'a newsletter just under the element limit', html: newsletter({ elements: 6_000 }), plain: false },
  {
    name: 'an endless animation',
    html:
      '<style>@keyframes spin { to { transform: rotate(360deg) } } .s { animation: spin 1s linear infinite !important; transition: color 5s }</style>' +
      '<p class="s" id="spin">spinning</p><p id="inline" style="animation: spin 1s infinite !important">inline</p>',
    plain: false,
    compared: true,
  },
];

/**
 * Serves the thread detail of `t1` in `context` with its last message's HTML taken from
 * `mail.html` at the time of the request. The answer comes from a server of its own, fetched by
 * the browser as the engine's answer would be: a large mail sent through the browser's control
 * connection would be timed along with the page. Answers the server (close it when done).
 */
export async function serveHeavyMail(context, mail) {
  let answer = { body: '', headers: {} };
  const server = createServer((req, res) => {
    res.writeHead(200, answer.headers);
    res.end(answer.body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const address = `http://127.0.0.1:${server.address().port}/thread`;
  await context.route(/\/threads\/t1\?/, async (route) => {
    try {
      const real = await route.fetch();
      const thread = await real.json();
      // An answer that leaves the messages out (the page holds them already) goes as it is.
      if (!thread.messages) return await route.fulfill({ response: real });
      thread.messages.at(-1).html = mail.html;
      const headers = Object.fromEntries(
        Object.entries(real.headers()).filter(([name]) => !/^(content-length|content-encoding|transfer-encoding|connection)$/i.test(name)),
      );
      answer = { body: JSON.stringify(thread), headers };
      await route.continue({ url: address });
    } catch (e) {
      unlessClosed(e);
    }
  });
  return server;
}

/**
 * Adds a button outside the reader: each click on it records in `window.__clickWaits` how long it
 * waited for the page, from the moment the browser took it in to the moment its handler ran;
 * `window.__longTasks` collects the page's long tasks. Answers where to click it.
 */
export async function addClickProbe(page) {
  await page.evaluate(() => {
    const probe = document.createElement('button');
    probe.id = 'probe';
    probe.textContent = 'probe';
    probe.style.cssText = 'position:fixed;right:0;bottom:0;z-index:99999;width:40px;height:20px';
    window.__clickWaits = [];
    probe.addEventListener('click', (e) => window.__clickWaits.push(performance.now() - e.timeStamp));
    document.body.append(probe);
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: 'longtask' });
  });
  const box = await page.locator('#probe').boundingBox();
  return { x: box.x + 10, y: box.y + 10 };
}

/**
 * Whether the reader shows the conversation of `subject` (`t1`'s) and its mail whole: as plain
 * text, or in its frame with nothing still going in.
 */
export function mailShown(page, subject) {
  return page.evaluate((subject) => {
    if (document.querySelector('[data-testid="subject"]')?.textContent !== subject) return false;
    if (document.querySelector('[data-testid="plain-mail"]')) return true;
    // A long mail is fed into its frame a piece at a time, the frame busy until it is all in.
    const frame = document.querySelector('iframe[title="Message"]');
    const d = frame?.contentDocument;
    return Boolean(d?.querySelector('meta[name="velmora-frame"]') && d.readyState === 'complete' && !frame.hasAttribute('aria-busy'));
  }, subject);
}

/** Waits until the reader shows a conversation other than the one of `subject`. */
export function leftConversation(page, subject) {
  return page.waitForFunction((subject) => {
    const shown = document.querySelector('[data-testid="subject"]');
    return shown && shown.textContent !== subject;
  }, subject);
}
