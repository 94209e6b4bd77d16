// Debian's chromium driven headless through playwright-core, in a new empty profile.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { desktopOf, installDesktop } from './desktop.mjs';

export const chromiumPath = '/usr/bin/chromium';

/**
 * Opens a browser profile. `engine` is what the stand-in desktop program answers to `engine`;
 * `colorScheme` is the system's appearance, `timezoneId` the system's time zone, `answers` scripted
 * command answers (see desktop.mjs). Answers { context, page, desktop, problems, calls, close }.
 */
export async function openBrowser({ engine, colorScheme = 'light', storage = {}, timezoneId, answers = {} }) {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-ui-profile-'));
  const context = await launch(profile, { colorScheme, timezoneId });
  try {
    // The desktop program's stand-in (support/desktop.mjs): answers `engine`, records every command
    // and listener, and lets the test raise events and script answers.
    await installDesktop(context, { engine, storage, answers });
  } catch (e) {
    await closeAndRemove(context, profile);
    throw e;
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return {
    context,
    page,
    desktop: desktopOf(page),
    problems,
    async violations() {
      return page.evaluate(() => window.__violations);
    },
    async calls() {
      return page.evaluate(() => window.__desktopCalls);
    },
    close: () => closeAndRemove(context, profile),
  };
}

/** A browser on `profile`; a browser that does not start leaves no profile behind. */
async function launch(profile, { colorScheme, timezoneId }) {
  try {
    return await chromium.launchPersistentContext(profile, {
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
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
}

async function closeAndRemove(context, profile) {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

/**
 * Takes the routes of the test before off `page`. A handler of theirs may still be answering a
 * request of the page that test left: once that page is replaced the answer has nowhere to go,
 * and the failure of a handler whose test is over is no test's fault.
 */
export const dropRoutes = (page) => page.unrouteAll({ behavior: 'ignoreErrors' });

/**
 * Rethrows `e` unless it only says the browser was closed: the page's refresh after start-up may
 * still ask for something as a test closes the browser.
 */
export function unlessClosed(e) {
  if (!/disposed|has been closed/.test(String(e))) throw e;
}
