// Debian's chromium driven headless through playwright-core, in a new empty profile.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.VELMORA_CHROMIUM ?? '/usr/bin/chromium';

/**
 * Opens a browser profile. `engine` is what the stand-in desktop program answers to `engine`;
 * `colorScheme` is the system's appearance, `timezoneId` the system's time zone. Answers { context, page, problems, calls, close }.
 */
export async function openBrowser({ engine, colorScheme = 'light', storage = {}, timezoneId }) {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    colorScheme,
    ...(timezoneId ? { timezoneId } : {}),
    viewport: { width: 1200, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  // The desktop program's stand-in: answers `engine` and records every other command.
  await context.addInitScript(
    ({ engine, storage }) => {
      for (const [k, v] of Object.entries(storage)) {
        try {
          localStorage.setItem(k, v);
        } catch {}
      }
      const calls = [];
      window.__desktopCalls = calls;
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
      window.__VELMORA__ = {
        async invoke(command, args) {
          calls.push({ command, args: args ?? null });
          if (command === 'engine') return engine;
          if (command === 'shell:notification_permission') return 'denied';
          // A test picks a native menu item by setting window.__chooseMenuItem(items) → id.
          if (command === 'shell:popup_menu') return window.__chooseMenuItem?.(args.items) ?? null;
          return null;
        },
        async listen() {
          return () => {};
        },
        async emit() {},
      };
    },
    { engine, storage },
  );
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return {
    context,
    page,
    problems,
    async violations() {
      return page.evaluate(() => window.__violations);
    },
    async calls() {
      return page.evaluate(() => window.__desktopCalls);
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
