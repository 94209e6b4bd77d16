// Adding a password account through the dialog against a real IMAP and SMTP server over TLS:
// the account is checked and stored by the engine, and its mail shows in the list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let mail;
let browser;

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin, account: false, smtpTls: true });
  await mail.deliver(
    ['From: Bob <bob@example.com>', `To: ${mailUser.email}`, 'Subject: Welcome aboard', 'Message-ID: <welcome@example.com>', '', 'Glad you are here.', ''].join('\r\n'),
  );
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  browser.page.setDefaultTimeout(20_000);
});

after(async () => {
  await browser?.close();
  await mail?.stop();
  await pages?.close();
});

test('the add-account dialog adds the account and its mail appears; Settings lists it with a signature', async () => {
  const page = browser.page;
  await page.goto(`${pages.origin}/`);
  await page.getByRole('button', { name: 'Add account' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Add an account' });
  await dialog.getByRole('button', { name: 'Other email' }).click();
  await dialog.getByLabel('Account name').fill('Alice');
  await dialog.getByLabel('Email', { exact: true }).fill(mailUser.email);
  await dialog.getByLabel('Password').fill(mailUser.password);
  await dialog.getByLabel('Username').fill(mailUser.username);
  const servers = dialog.getByLabel('Server');
  const ports = dialog.getByLabel('Port');
  await servers.nth(0).fill('127.0.0.1');
  await ports.nth(0).fill(String(mail.imap.tlsPort));
  await servers.nth(1).fill('127.0.0.1');
  await ports.nth(1).fill(String(mail.smtp.tlsPort));
  await dialog.getByRole('button', { name: 'Add account' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 60_000 });
  await page.locator('button[data-thread-id]', { hasText: 'Welcome aboard' }).waitFor({ timeout: 60_000 });

  const accounts = (await mail.engine.request('GET', '/accounts')).body;
  assert.deepEqual(accounts.map((a) => [a.name, a.email, a.provider]), [['Alice', mailUser.email, 'imap']]);

  await page.keyboard.press('Control+,');
  await page.getByRole('tab', { name: 'Accounts' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByText(mailUser.email).waitFor();
  await settings.getByLabel('Signature').fill('Alice\nExample');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('velmora.settings')));
  assert.deepEqual(stored.signatures, { [accounts[0].id]: 'Alice\nExample' });
  // Removing asks first, above the Settings dialog.
  await settings.getByRole('button', { name: 'Remove…' }).click();
  await page.getByRole('dialog', { name: 'Remove “Alice”?' }).getByRole('button', { name: 'Cancel' }).click();
  await settings.getByRole('button', { name: 'Done' }).click();
  assert.deepEqual(browser.problems, []);
});
