// How long a click waits while heavy mail is being shown, in headless chromium against a real
// engine on demo data: conversation `t1` opened with its last message replaced by each mail of
// e2e/support/heavyMail.mjs, and a button outside the reader clicked again and again from the
// click on `t1` until half a second after the mail is shown. Prints, per mail and run, the
// clicks, the longest wait of one (the goal: 200 ms at most) and the page's longest task, with
// the machine's load. A benchmark, not a test.
//
//   node bench/click_during_mail.mjs [--runs 3] [--mail NAME-PART] [--pages DIR]
//
// Needs the UI built (ui/build) and the engine.
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { openBrowser } from '../e2e/support/browser.mjs';
import { startEngine } from '../e2e/support/engine.mjs';
import { addClickProbe, heavyMail, leftConversation, mailShown, serveHeavyMail } from '../e2e/support/heavyMail.mjs';
import { servePages } from '../e2e/support/server.mjs';

const { values: args } = parseArgs({
  options: { runs: { type: 'string', default: '3' }, mail: { type: 'string', default: '' }, pages: { type: 'string' } },
});
const goal = 200;
const mails = heavyMail.filter((c) => c.name.includes(args.mail));

const pages = await servePages(resolve(args.pages ?? resolve(import.meta.dirname, '../build')));
const engine = await startEngine({ origins: pages.origin });
const browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
const mail = { html: '' };
const mailServer = await serveHeavyMail(browser.context, mail);
const { page } = browser;
const row = (id) => page.locator(`button[data-thread-id="${id}"]`);
const { subject } = (await engine.request('GET', '/threads/t1')).body;
let over = 0;
try {
  for (let run = 1; run <= Number(args.runs); run++) {
    // A fresh page each run: what an earlier run left in the page is not measured again.
    await page.goto(`${pages.origin}/`);
    await row('t2').waitFor();
    const probe = await addClickProbe(page);
    for (const c of mails) {
      mail.html = c.html;
      await row('t2').click();
      await leftConversation(page, subject);
      await page.evaluate(() => {
        window.__clickWaits = [];
        window.__longTasks = [];
      });
      const load = loadavg();
      await row('t1').click();
      let clicking = true;
      const clicker = (async () => {
        while (clicking) {
          await page.mouse.click(probe.x, probe.y);
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      try {
        const until = Date.now() + 30_000;
        while (!(await mailShown(page, subject))) {
          if (Date.now() > until) throw new Error(`${c.name}: not shown within 30 s`);
          await new Promise((r) => setTimeout(r, 20));
        }
        // The layout and paint that follow the mail's last piece count too.
        await new Promise((r) => setTimeout(r, 500));
      } finally {
        clicking = false;
        await clicker;
      }
      const { waits, longest } = await page.evaluate(() => ({ waits: window.__clickWaits, longest: Math.max(0, ...window.__longTasks) }));
      const worst = Math.max(0, ...waits);
      if (worst > goal) over++;
      console.log(
        `run ${run}, ${c.name}: ${waits.length} clicks, longest wait ${worst.toFixed(0)} ms${worst > goal ? ` (over ${goal} ms)` : ''}, ` +
          `longest task ${longest.toFixed(0)} ms (load ${load.map((l) => l.toFixed(2)).join(' ')})`,
      );
    }
  }
  console.log(`${over} of ${mails.length * Number(args.runs)} openings waited over ${goal} ms`);
} finally {
  mailServer.close();
  await browser.close();
  await engine.stop();
  await pages.close();
}
