// The assistant against a real engine whose hosted assistant service is the engine tests' fake:
// from a question about an email to an approved task the engine lists.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './support/browser.mjs';
import { startAssistantEngine } from './support/engine.mjs';
import { servePages } from './support/server.mjs';
import { eventually } from './support/session.mjs';

let pages;
let engine;
let browser;
let page;

before(async () => {
  pages = await servePages(resolve(import.meta.dirname, '../build'));
  engine = await startAssistantEngine(pages.origin);
  browser = await openBrowser({ engine: { url: engine.url, token: engine.token } });
  page = browser.page;
  page.setDefaultTimeout(15_000);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await pages?.close();
});

test('tasks suggested for an email are approved in the assistant view and land in the task list', async () => {
  await page.goto(`${pages.origin}/`);
  await page.locator(`button[data-thread-id="${engine.threadId}"]`).click();
  await page.getByTestId('reader-assistant').getByRole('button', { name: 'Suggest tasks with Zorvi' }).click();
  await page.getByRole('group', { name: 'Try asking Zorvi' }).waitFor();
  await page.getByRole('button', { name: 'Send message to Zorvi' }).click();
  await page.getByText('1 suggestion ready for your review.').waitFor();

  const asked = await (await fetch(`${engine.url}/test/hosted-requests`, { headers: { Authorization: `Bearer ${engine.token}` } })).json();
  assert.ok(asked.some((c) => JSON.stringify(c.body ?? '').includes('Quarterly report')), 'the service saw the email');

  const card = page.getByRole('region', { name: 'Zorvi task recommendation' });
  await card.getByText('Send the quarterly report').waitFor();
  await card.getByRole('button', { name: 'Add task' }).click();
  await page.getByTestId('assistant-notice').getByText('Task added on this computer.').waitFor();

  const tasks = await eventually(async () => {
    const list = (await engine.request('GET', '/tasks')).body;
    return list.find((t) => t.title === 'Send the quarterly report') && list;
  });
  const task = tasks.find((t) => t.title === 'Send the quarterly report');
  assert.equal(task.threadId, engine.threadId);
  assert.equal(task.status, 'todo');
  const proposals = (await engine.request('GET', '/assistant/proposals')).body.proposals;
  assert.equal(proposals[0].state, 'approved');
});
