// Scroll cost of a list of 20,000 conversations in headless chromium: the main thread's work in
// each frame while the list scrolls 240 px a frame, read from the browser's own trace; then the
// time a star change takes to show in that list. A benchmark, not a test: it prints its figures
// and the machine's load.
//
//   node bench/list_scroll.mjs [--runs 3] [--threads 20000] [--profile [--calls]] [--pages DIR] [--style CSS]
//
// Needs the UI built (ui/build, or the pages given by --pages) and the engine
// (build/engine/velmora-engine). --profile also prints where the main thread's time went (trace
// events, and script functions by self time; with --calls, the script call tree down to 5 ms).
// --style adds a style sheet to the page, to find a cost by switching its cause off.
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { openBrowser } from '../e2e/support/browser.mjs';
import { startEngine } from '../e2e/support/engine.mjs';
import { servePages } from '../e2e/support/server.mjs';
import { manyThreads, scrollFrameTimes } from '../e2e/support/threads.mjs';

const { values: args } = parseArgs({
  options: { runs: { type: 'string', default: '3' }, threads: { type: 'string', default: '20000' }, profile: { type: 'boolean', default: false }, calls: { type: 'boolean', default: false }, pages: { type: 'string' }, style: { type: 'string' } },
});
const runs = Number(args.runs);
const count = Number(args.threads);
const scrolledFrames = 150;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function readTrace(cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await complete;
  return events;
}

/**
 * The main thread's work per frame: the renderer's main thread is the one running the frames
 * (`WebFrameWidgetImpl::BeginMainFrame`); each frame owns the top-level tasks that start from its begin up to
 * the next one's.
 */
function framesOf(events) {
  const begins = events.filter((e) => e.name === 'WebFrameWidgetImpl::BeginMainFrame');
  const byThread = new Map();
  for (const b of begins) byThread.set(`${b.pid}:${b.tid}`, (byThread.get(`${b.pid}:${b.tid}`) ?? 0) + 1);
  const main = [...byThread.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (!main) return { work: [], cpu: [], tasks: [] };
  const onMain = (e) => `${e.pid}:${e.tid}` === main;
  const starts = begins.filter(onMain).map((e) => e.ts).sort((a, b) => a - b);
  // Tasks nest (a task run inside another's wait); only the outermost ones count.
  const tasks = [];
  for (const t of events.filter((e) => onMain(e) && e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    const outer = tasks.at(-1);
    if (!outer || t.ts >= outer.ts + outer.dur) tasks.push(t);
  }
  // Each task counts once, in the frame it starts in; wall time, and the thread's own CPU time
  // (less dependent on what else the machine runs).
  const work = [];
  const cpu = [];
  for (let i = 0, k = 0; i + 1 < starts.length; i++) {
    while (k < tasks.length && tasks[k].ts < starts[i]) k++;
    let wall = 0;
    let own = 0;
    for (; k < tasks.length && tasks[k].ts < starts[i + 1]; k++) {
      wall += tasks[k].dur;
      own += tasks[k].tdur ?? tasks[k].dur;
    }
    work.push(wall / 1000);
    cpu.push(own / 1000);
  }
  const long = [];
  for (let i = 0; i + 1 < starts.length; i++) if (work[i] > 50) long.push({ from: starts[i], to: starts[i + 1], ms: work[i], index: i });
  return { work, cpu, tasks, main, onMain, long };
}

/** The trace events on the main thread by their own time (time not inside a nested event). */
function selfTimes(events, onMain) {
  const mine = events.filter((e) => onMain(e) && e.ph === 'X' && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  const stack = [];
  for (const e of mine) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) totals.set(parent.name, (totals.get(parent.name) ?? 0) - e.dur);
    totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur);
    stack.push(e);
  }
  return [...totals.entries()].sort((a, b) => b[1] - a[1]);
}

/** Script functions by self time in a CPU profile. */
function functionTimes(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const gaps = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (gaps[i + 1] ?? 0));
  }
  return [...self.entries()].sort((a, b) => b[1] - a[1]);
}

/**
 * Ctrl+S on five selected rows of the scrolled list: the time from the key to the frame after
 * the row shows its new star (the list takes a new record; the rows' layout should stay).
 */
async function starChanges(page) {
  const ids = await page.getByTestId('thread-list').evaluate((el) => [...el.querySelectorAll('button[data-thread-id]')].filter((b) => b.getBoundingClientRect().top > el.getBoundingClientRect().top).slice(0, 5).map((b) => b.dataset.threadId));
  const times = [];
  for (const id of ids) {
    const row = page.locator(`button[data-thread-id="${id}"]`);
    await row.click();
    await page.waitForTimeout(500);
    await row.evaluate((b) => {
      window.__starShown = new Promise((resolve) => {
        let from = 0;
        addEventListener('keydown', (e) => (from = e.timeStamp), { once: true, capture: true });
        new MutationObserver((_, o) => {
          o.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - from)));
        }).observe(b, { attributes: true, attributeFilter: ['data-starred'] });
      });
    });
    await page.keyboard.press('Control+s');
    times.push(await page.evaluate(() => window.__starShown));
  }
  return times;
}

const pages = await servePages(resolve(args.pages ?? resolve(import.meta.dirname, '../build')));
const engine = await startEngine({ origins: pages.origin });
const answer = manyThreads(count);
try {
  for (let run = 1; run <= runs; run++) {
    const browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
    try {
      // The page's start-up refreshes load the list more than once; a reload while scrolling is
      // the list's arrival, not the scroll, so the scroll starts once the list has been quiet for
      // a while (reloads that still come are counted).
      const listAsked = [];
      let listLast = Date.now();
      let listOpen = 0;
      browser.page.on('request', (r) => {
        if (!/\/threads\?/.test(r.url())) return;
        listAsked.push(Date.now());
        listOpen++;
      });
      const listEnded = (r) => {
        if (!/\/threads\?/.test(r.url())) return;
        listOpen--;
        listLast = Date.now();
      };
      browser.page.on('requestfinished', listEnded);
      browser.page.on('requestfailed', listEnded);
      await browser.context.route(/\/threads\?/, (route) => route.fulfill({ json: answer }));
      // The generated conversations are not in the engine: their flag changes are taken as done.
      await browser.context.route(/\/threads\/g\d+$/, (route) => (route.request().method() === 'PATCH' ? route.fulfill({ status: 204 }) : route.continue()));
      await browser.page.goto(`${pages.origin}/`);
      await browser.page.locator('button[data-thread-id="g0"]').waitFor({ timeout: 60_000 });
      if (args.style) await browser.page.addStyleTag({ content: args.style });
      const quietFrom = Date.now();
      while ((listOpen > 0 || Date.now() - listLast < 3_000) && Date.now() - quietFrom < 30_000) await browser.page.waitForTimeout(100);
      const cdp = await browser.context.newCDPSession(browser.page);
      const load = loadavg();
      await cdp.send('Tracing.start', {
        transferMode: 'ReportEvents',
        traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'blink', 'cc'] },
      });
      if (args.profile) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      const scrollFrom = Date.now();
      const intervals = await browser.page.getByTestId('thread-list').evaluate(scrollFrameTimes, scrolledFrames);
      const reloads = listAsked.filter((t) => t >= scrollFrom).length;
      const profile = args.profile ? (await cdp.send('Profiler.stop')).profile : null;
      const events = await readTrace(cdp);
      const { work, cpu, onMain, long } = framesOf(events);
      if (args.profile)
        for (const l of long) {
          console.log(`  frame ${l.index} took ${l.ms.toFixed(1)} ms:`);
          const inside = events.filter((e) => e.ts >= l.from && e.ts < l.to);
          for (const [name, us] of selfTimes(inside, onMain).slice(0, 12)) console.log(`    ${(us / 1000).toFixed(1).padStart(8)}  ${name}`);
        }
      const w = [...work].sort((a, b) => a - b);
      const c = [...cpu].sort((a, b) => a - b);
      const f = [...intervals].sort((a, b) => a - b);
      console.log(
        `run ${run}: main-thread work per frame p50 ${percentile(w, 0.5).toFixed(1)} ms, p95 ${percentile(w, 0.95).toFixed(1)} ms, max ${w.at(-1).toFixed(1)} ms (CPU p50 ${percentile(c, 0.5).toFixed(1)}, p95 ${percentile(c, 0.95).toFixed(1)}, max ${c.at(-1).toFixed(1)} ms; ${w.length} frames${reloads ? `, ${reloads} list reloads while scrolling` : ''}); ` +
          `frame intervals p50 ${percentile(f, 0.5).toFixed(1)} ms, p95 ${percentile(f, 0.95).toFixed(1)} ms, max ${f.at(-1).toFixed(1)} ms ` +
          `(load ${load.map((l) => l.toFixed(2)).join(' ')})`,
      );
      if (args.profile) {
        console.log('  trace events by self time (ms):');
        for (const [name, us] of selfTimes(events, onMain).slice(0, 20)) console.log(`    ${(us / 1000).toFixed(1).padStart(8)}  ${name}`);
        console.log('  script functions by self time (ms):');
        for (const [name, us] of functionTimes(profile).slice(0, 25)) console.log(`    ${(us / 1000).toFixed(1).padStart(8)}  ${name}`);
      }
      if (args.profile && args.calls) {
        const byId = new Map(profile.nodes.map((n) => [n.id, n]));
        const selfUs = new Map();
        for (let i = 0; i < profile.samples.length; i++) selfUs.set(profile.samples[i], (selfUs.get(profile.samples[i]) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
        const total = (n) => (selfUs.get(n.id) ?? 0) + (n.children ?? []).reduce((a, c) => a + total(byId.get(c)), 0);
        const show = (n, depth) => {
          const t = total(n);
          if (t < 5000 || depth > 40) return;
          console.log(`${' '.repeat(depth)}${(t / 1000).toFixed(1)} ${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`);
          for (const c of n.children ?? []) show(byId.get(c), depth + 1);
        };
        show(profile.nodes[0], 0);
      }
      await cdp.detach();
      console.log(`  a star change shown and painted in ${(await starChanges(browser.page)).map((ms) => ms.toFixed(1)).join(', ')} ms`);
    } finally {
      await browser.close();
    }
  }
} finally {
  await engine.stop();
  await pages.close();
}
