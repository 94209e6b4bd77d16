// Click to shown for heavy mail in headless chromium, against a real engine on demo data: the
// last message of a conversation replaced by the mail, opened from the list as a user would, and
// the time from the click to the mail shown (its first part, and all of it), the longest time
// the page could not run a timer and the longest time between two frames. A benchmark, not a
// test: it prints its figures and the machine's load.
//
//   node bench/reader_open.mjs [--runs 3] [--mail newsletter|links|5mb] [--pages DIR]
//
// The mails are those of bench/heavy_mails.mjs; the same measurement runs in WebKitGTK with
// src/bench/webkit_reader_bench.py. Needs the UI built (ui/build) and the engine.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { openBrowser, unlessClosed } from '../e2e/support/browser.mjs';
import { startEngine } from '../e2e/support/engine.mjs';
import { servePages } from '../e2e/support/server.mjs';
import { heavyMails } from './heavy_mails.mjs';

const { values: args } = parseArgs({
  options: { runs: { type: 'string', default: '3' }, mail: { type: 'string', default: 'newsletter' }, pages: { type: 'string' } },
});
const html = heavyMails[args.mail]();
const probe = readFileSync(resolve(import.meta.dirname, 'reader_open_probe.js'), 'utf8');

const pages = await servePages(resolve(args.pages ?? resolve(import.meta.dirname, '../build')));
const engine = await startEngine({ origins: pages.origin });
// The thread's answer with the mail in it, from a server of its own: sent through the browser's
// control connection it would be timed with the page.
let answer = { body: '', headers: {} };
const mailServer = createServer((req, res) => {
  res.writeHead(200, answer.headers);
  res.end(answer.body);
});
await new Promise((r) => mailServer.listen(0, '127.0.0.1', r));
console.log(`${args.mail}: ${(html.length / 1e3).toFixed(0)} KB, ${(html.match(/<a /g) ?? []).length} links`);
try {
  for (let run = 1; run <= Number(args.runs); run++) {
    const load = loadavg();
    const browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
    try {
      // Before the page's own scripts, as the desktop program's page script comes: the page's
      // policy would refuse it as a script added later.
      await browser.context.addInitScript({ content: probe });
      await browser.context.route(/\/threads\/t1\?/, async (route) => {
        try {
          const real = await route.fetch();
          const thread = await real.json();
          thread.messages.at(-1).html = html;
          const headers = Object.fromEntries(
            Object.entries(real.headers()).filter(([name]) => !/^(content-length|content-encoding|transfer-encoding|connection)$/i.test(name)),
          );
          answer = { body: JSON.stringify(thread), headers };
          await route.continue({ url: `http://127.0.0.1:${mailServer.address().port}/thread` });
        } catch (e) {
          unlessClosed(e);
        }
      });
      await browser.page.goto(`${pages.origin}/`);
      const f = await browser.page.evaluate(() => window.__readerOpen());
      console.log(
        `run ${run}: first part shown ${f.first} ms, all shown ${f.all} ms; longest hold ${f.hold} ms, longest frame gap ${f.gap} ms ` +
          `(load ${load.map((l) => l.toFixed(2)).join(' ')})`,
      );
    } finally {
      await browser.close();
    }
  }
} finally {
  mailServer.close();
  await engine.stop();
  await pages.close();
}
