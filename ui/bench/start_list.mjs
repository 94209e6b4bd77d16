// The start of the mail page with an inbox of 20,000 conversations, in headless chromium against
// a real engine on demo data whose list answers a front replaces with generated conversations:
// from the navigation to the frame that shows the first rows and to the whole list shown, how
// many times the page asked for the list in the seconds after, and the page thread's long tasks
// once the whole list was shown (a second whole list parsed then shows up there). A benchmark,
// not a test: it prints its figures and the machine's load.
//
//   node bench/start_list.mjs [--runs 5] [--threads 20000] [--pages DIR]
//
// Needs the UI built (ui/build, or the pages given by --pages) and the engine
// (build/engine/velmora-engine).
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { openBrowser } from '../e2e/support/browser.mjs';
import { startEngine } from '../e2e/support/engine.mjs';
import { startFront, writePieces } from '../e2e/support/front.mjs';
import { servePages } from '../e2e/support/server.mjs';
import { manyThreads } from '../e2e/support/threads.mjs';

const { values: args } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, threads: { type: 'string', default: '20000' }, pages: { type: 'string' } },
});
const count = Number(args.threads);
// How long the page is watched after its whole list is shown: the start's own requests are over
// well within it.
const watchMs = 4_000;

const rows = manyThreads(count);
const whole = Buffer.from(JSON.stringify(rows));
const pages = await servePages(resolve(args.pages ?? resolve(import.meta.dirname, '../build')));
const engine = await startEngine({ origins: pages.origin });
const front = await startFront(engine.url, pages.origin);
let asked = { screenful: 0, whole: 0 };
front.answer(
  (url) => url.pathname === '/threads',
  (req, res, head) => {
    head(res);
    const limit = new URL(req.url, front.url).searchParams.get('limit');
    if (limit !== null) {
      asked.screenful++;
      res.end(JSON.stringify(rows.slice(0, Number(limit))));
      return;
    }
    asked.whole++;
    writePieces(res, whole);
    res.end();
  },
);

// In the page: when the frame after the first row is in the document has been drawn, when the
// list says it holds every row, and the page thread's long tasks.
function watchStart(size) {
  const seen = { firstRows: null, whole: null, long: [] };
  window.__start = seen;
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) seen.long.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const look = () => {
    if (seen.firstRows === null && document.querySelector('button[data-thread-id="g0"]'))
      setTimeout(() => (seen.firstRows ??= performance.now()));
    if (seen.whole === null && document.querySelector(`li[aria-setsize="${size}"]`)) setTimeout(() => (seen.whole ??= performance.now()));
    if (seen.whole === null) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
try {
  for (let run = 1; run <= Number(args.runs); run++) {
    // A fresh browser each run: nothing an earlier start left behind is measured again.
    const browser = await openBrowser({ engine: { url: front.url, token: engine.token } });
    try {
      await browser.context.addInitScript(watchStart, count);
      asked = { screenful: 0, whole: 0 };
      await browser.page.goto(`${pages.origin}/`);
      await browser.page.waitForFunction(() => window.__start?.whole !== null, null, { timeout: 60_000, polling: 100 });
      await browser.page.waitForTimeout(watchMs);
      const seen = await browser.page.evaluate(() => window.__start);
      const after = seen.long.filter((t) => t.at >= seen.whole);
      const r = {
        firstRows: seen.firstRows,
        whole: seen.whole,
        longAfter: after.reduce((sum, t) => sum + t.ms, 0),
        screenful: asked.screenful,
        wholeAsked: asked.whole,
      };
      results.push(r);
      console.log(
        `run ${run}: first rows ${r.firstRows.toFixed(0)} ms, whole list ${r.whole.toFixed(0)} ms, ` +
          `list asked ${r.screenful}× a screenful and ${r.wholeAsked}× whole, long tasks after the whole list ${r.longAfter.toFixed(0)} ms`,
      );
    } finally {
      await browser.close();
    }
  }
  const m = (k) => median(results.map((r) => r[k])).toFixed(0);
  console.log(
    `median of ${results.length}: first rows ${m('firstRows')} ms, whole list ${m('whole')} ms, whole list asked ${m('wholeAsked')}×, ` +
      `long tasks after the whole list ${m('longAfter')} ms`,
  );
  console.log(`load: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
} finally {
  await front.close();
  await engine.stop();
  await pages.close();
}
