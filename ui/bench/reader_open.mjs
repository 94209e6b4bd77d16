// Click to shown for heavy mail in headless chromium, against a real engine on demo data: the
// last message of a conversation replaced by the mail, opened from the list as a user would, and
// the time from the click to the mail shown (its first part, and all of it), the longest time
// the page could not run a timer and the longest time between two frames. A benchmark, not a
// test: it prints its figures and the machine's load.
//
//   node bench/reader_open.mjs [--runs 3] [--mail newsletter|links|5mb|line] [--pages DIR] [--profile]
//
// With --profile each run also prints where the main thread's time went from the click on, between
// the page's performance marks: the browser's own steps (style, layout, parsing, painting) and the
// page's functions by their own time.
//
// The mails are those of bench/heavy_mails.mjs; the same measurement runs in WebKitGTK with
// src/bench/webkit_reader_bench.py. Needs the UI built (ui/build) and the engine.
import { readFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { openBrowser } from '../e2e/support/browser.mjs';
import { startEngine } from '../e2e/support/engine.mjs';
import { servePages } from '../e2e/support/server.mjs';
import { heavyMails } from './heavy_mails.mjs';

const { values: args } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    mail: { type: 'string', default: 'newsletter' },
    pages: { type: 'string' },
    profile: { type: 'boolean', default: false },
  },
});
const html = heavyMails[args.mail]();

/**
 * Records the page's CPU profile and the browser's timeline from now on; `stop()` answers a summary
 * of the main thread's time after the click on the heavy conversation: the timeline's steps by
 * kind, and the page's functions by self time.
 */
async function startProfile(browser) {
  const cdp = await browser.context.newCDPSession(browser.page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const collected = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' });
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 250 });
  await cdp.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await cdp.send('Profiler.stop');
      await cdp.send('Tracing.end');
      await collected;
      // The probe marks the click on the heavy conversation; the page's main thread is the one that marked it.
      const click = events.find((e) => e.name === 'reader-open-click');
      if (!click) return '  (no click mark in the trace)';
      const from = click.ts;
      const main = events.filter((e) => e.tid === click.tid && e.pid === click.pid && e.ts >= from && e.ph === 'X' && e.dur);
      // The main thread's tasks up to the first part shown: the time they took, and the CPU time
      // the thread had in them (on a busy machine the rest is waiting for a core).
      const firstShown = events.find((e) => e.name === 'reader-open-first' && e.tid === click.tid)?.ts ?? Infinity;
      const tasks = main.filter((e) => /RunTask$/.test(e.name) && e.ts < firstShown);
      const sum = (key) => tasks.reduce((ms, e) => ms + (e[key] ?? 0), 0) / 1000;
      const untilFirst = firstShown === Infinity ? '' : `  to the first part shown (${((firstShown - from) / 1000).toFixed(0)} ms): the main thread ran tasks for ${sum('dur').toFixed(0)} ms, on a core for ${sum('tdur').toFixed(0)} ms of them\n`;
      const longest = main
        .filter((e) => /RunTask$/.test(e.name))
        .sort((a, b) => b.dur - a.dur)
        .slice(0, 5)
        .map((e) => `${(e.dur / 1000).toFixed(0)} at +${((e.ts - from) / 1000).toFixed(0)}`);
      // The page's own marks after the click (a build with marks in it tells more), in order: the
      // time is cut into spans between them.
      const marks = events
        .filter((e) => e.cat?.includes('blink.user_timing') && e.ts >= from && e.ph !== 'e' && !/^(dom|navigation|unload|commit|response|load)/.test(e.name))
        .sort((a, b) => a.ts - b.ts);
      const ends = [...marks.slice(1).map((m) => m.ts), Infinity];
      const spans = marks.map((m, i) => ({ name: m.name, from: m.ts, to: ends[i], steps: new Map(), functions: new Map(), busy: 0, cpu: 0 }));
      const spanAt = (ts) => spans.find((sp) => ts >= sp.from && ts < sp.to);
      const add = (map, key, ms) => map.set(key, (map.get(key) ?? 0) + ms);
      for (const e of main.filter((e) => /RunTask$/.test(e.name))) {
        const sp = spanAt(e.ts);
        if (!sp) continue;
        sp.busy += e.dur / 1000;
        sp.cpu += (e.tdur ?? 0) / 1000;
      }
      for (const e of main)
        if (!/^(RunTask|ThreadControllerImpl|TaskAnnotator|Receive|ProfileChunk|FunctionCall|V8\.)/.test(e.name)) {
          const sp = spanAt(e.ts);
          if (sp) add(sp.steps, e.name, e.dur / 1000);
        }
      // Self time of the page's functions, sampled (trace and profile share one clock).
      const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
      let t = profile.startTime;
      profile.samples.forEach((id, i) => {
        t += profile.timeDeltas[i];
        const sp = spanAt(t);
        if (!sp) return;
        const f = nodes.get(id).callFrame;
        if (f.functionName === '(idle)' || f.functionName === '(program)') return;
        add(sp.functions, `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`, (profile.timeDeltas[i + 1] ?? 0) / 1000);
      });
      const top = (map, n) =>
        [...map]
          .sort((x, y) => y[1] - x[1])
          .slice(0, n)
          .filter(([, ms]) => ms >= 1)
          .map(([name, ms]) => `${name} ${ms.toFixed(0)}`)
          .join(', ');
      const lines = spans.map(
        (sp) =>
          `  +${((sp.from - from) / 1000).toFixed(0)} ${sp.name}` +
          (sp.to === Infinity ? '' : ` (${((sp.to - sp.from) / 1000).toFixed(0)} ms; tasks ${sp.busy.toFixed(0)}, on a core ${sp.cpu.toFixed(0)})`) +
          `\n      steps: ${top(sp.steps, 5)}\n      functions: ${top(sp.functions, 6)}`,
      );
      await cdp.detach();
      return `${untilFirst}  longest tasks (ms): ${longest.join(', ')}\n  after the click, by span (ms):\n${lines.join('\n')}`;
    },
  };
}
const probe = readFileSync(resolve(import.meta.dirname, 'reader_open_probe.js'), 'utf8');

const pages = await servePages(resolve(args.pages ?? resolve(import.meta.dirname, '../build')));
const engine = await startEngine({ origins: pages.origin });
// The engine behind a front of its own that puts the mail into the thread's answer: sent through
// the browser's control connection (a routed request) the answer would wait on the bench's own
// process and be timed with the page.
const front = createServer((req, res) => {
  const upstream = new URL(engine.url);
  const headers = { ...req.headers, host: upstream.host };
  const forward = request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers }, (answer) => {
    if (!(req.method === 'GET' && req.url.startsWith('/threads/t1?') && answer.statusCode === 200)) {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      return;
    }
    const parts = [];
    answer.on('data', (d) => parts.push(d));
    answer.on('end', () => {
      const thread = JSON.parse(Buffer.concat(parts).toString());
      // An answer that leaves the messages out (the page holds them already) goes as it is.
      if (thread.messages) thread.messages.at(-1).html = html;
      const body = Buffer.from(JSON.stringify(thread));
      const kept = Object.fromEntries(Object.entries(answer.headers).filter(([name]) => !/^(content-length|transfer-encoding|connection)$/i.test(name)));
      res.writeHead(200, { ...kept, 'content-length': body.length });
      res.end(body);
    });
  });
  forward.on('error', () => res.destroy());
  req.pipe(forward);
});
await new Promise((r) => front.listen(0, '127.0.0.1', r));
const frontUrl = `http://127.0.0.1:${front.address().port}`;
console.log(`${args.mail}: ${(html.length / 1e3).toFixed(0)} KB, ${(html.match(/<a /g) ?? []).length} links`);
try {
  for (let run = 1; run <= Number(args.runs); run++) {
    const load = loadavg();
    const browser = await openBrowser({ engine: { url: frontUrl, token: engine.token } });
    try {
      // Before the page's own scripts, as the desktop program's page script comes: the page's
      // policy would refuse it as a script added later.
      await browser.context.addInitScript({ content: probe });
      await browser.page.goto(`${pages.origin}/`);
      const profiler = args.profile ? await startProfile(browser) : null;
      const f = await browser.page.evaluate(() => window.__readerOpen());
      console.log(
        `run ${run}: first part shown ${f.first} ms, all shown ${f.all} ms; longest hold ${f.hold} ms, longest frame gap ${f.gap} ms ` +
          `(load ${load.map((l) => l.toFixed(2)).join(' ')})`,
      );
      if (f.longHolds.length) console.log(`  holds of 25 ms and more (ms, from the click): ${f.longHolds.join(', ')}`);
      if (f.marks.length) console.log(`  marks (ms from the click): ${f.marks.join(', ')}`);
      if (profiler) console.log(await profiler.stop());
    } finally {
      await browser.close();
    }
  }
} finally {
  front.close();
  await engine.stop();
  await pages.close();
}
