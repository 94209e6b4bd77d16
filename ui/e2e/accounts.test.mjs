// Adding a password account through the dialog against a real IMAP and SMTP server over TLS:
// the account is checked and stored by the engine, and its mail shows in the list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { resolve } from 'node:path';
import { openBrowser } from './support/browser.mjs';
import { mailUser, startRealMail } from './support/realMail.mjs';
import { servePages } from './support/server.mjs';
import { startUntrustedTls } from './support/untrustedTls.mjs';

const buildDir = resolve(import.meta.dirname, '../build');

let pages;
let mail;
let browser;
let untrusted;

before(async () => {
  pages = await servePages(buildDir);
  mail = await startRealMail({ origins: pages.origin, account: false, smtpTls: true });
  await mail.deliver(
    ['From: Bob <bob@example.com>', `To: ${mailUser.email}`, 'Subject: Welcome aboard', 'Message-ID: <welcome@example.com>', '', 'Glad you are here.', ''].join('\r\n'),
  );
  browser = await openBrowser({ engine: { url: mail.engine.url, token: mail.engine.token } });
  browser.page.setDefaultTimeout(20_000);
  untrusted = await startUntrustedTls();
});

after(async () => {
  await untrusted?.stop();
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

test('the form’s refusals show whole in a short window and keep what was typed; the Google note stays on its panel', async () => {
  const page = browser.page;
  // A window low enough that the dialog scrolls, and the form sent with Enter from the top of it.
  await page.setViewportSize({ width: 900, height: 560 });
  await page.goto(`${pages.origin}/`);
  await page.getByRole('button', { name: 'Add account' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Add an account' });
  const unavailable = 'Google sign-in is unavailable in this build. Contact the app publisher for an updated app.';
  await dialog.getByRole('alert').getByText(unavailable).waitFor();
  await dialog.getByRole('button', { name: 'Other email' }).click();
  await dialog.getByLabel('Email', { exact: true }).waitFor();
  assert.equal(await dialog.getByRole('alert').count(), 0);

  const tlsPort = mail.imap.tlsPort;
  // Away from the usual SSL/TLS ports a silent server may as well have hung: the sentence does not
  // guess at the security.
  const greeting = `127.0.0.1 did not answer on port ${tlsPort}. Check the server name and port, or try again later.`;
  // what | user name | password | IMAP port | IMAP security | the sentence shown
  const cases = [
    ['the account already added', mailUser.username, mailUser.password, tlsPort, 'tls', 'This account is already added.'],
    ['a wrong password', 'bob', 'wrong', tlsPort, 'tls', "127.0.0.1 didn't accept the username or password. Check them and try again."],
    ['a certificate no trust store holds', 'bob', 'wrong', untrusted.port, 'tls',
      `Couldn't connect to 127.0.0.1:${untrusted.port}. Check the server name, port and security. (certificate not trusted: self-signed certificate)`],
    ['STARTTLS to a port that never greets', 'bob', 'wrong', tlsPort, 'starttls', greeting],
  ];
  for (const [what, username, password, port, security, text] of cases) {
    await dialog.getByLabel('Email', { exact: true }).fill(mailUser.email);
    await dialog.getByLabel('Username').fill(username);
    await dialog.getByLabel('Server').nth(0).fill('127.0.0.1');
    await dialog.getByLabel('Security').nth(0).selectOption(security);
    await dialog.getByLabel('Port').nth(0).fill(String(port));
    await dialog.getByLabel('Server').nth(1).fill('127.0.0.1');
    await dialog.getByLabel('Port').nth(1).fill(String(mail.smtp.tlsPort));
    await dialog.getByLabel('Password').fill(password);
    await dialog.getByLabel('Password').press('Enter');
    const alert = dialog.getByRole('alert');
    await alert.getByText(text, { exact: true }).waitFor({ timeout: 30_000 });
    // The whole sentence lies inside the dialog's visible part, neither below it nor past its edge.
    const whole = await dialog.evaluate((d) => {
      const a = d.querySelector('[role=alert]');
      const r = a.getBoundingClientRect();
      const box = d.getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom && a.scrollWidth <= a.clientWidth;
    });
    assert.equal(whole, true, what);
    assert.equal(await dialog.getByLabel('Password').inputValue(), password, what);
    assert.equal(await dialog.getByLabel('Username').inputValue(), username, what);
  }
  await dialog.getByRole('button', { name: 'Gmail / Google Workspace' }).click();
  await dialog.getByRole('alert').getByText(unavailable).waitFor();
  const accounts = (await mail.engine.request('GET', '/accounts')).body;
  assert.equal(accounts.length, 1);
  // The browser reports each refused request (400) itself; nothing else may have gone wrong.
  assert.deepEqual(browser.problems.filter((p) => !/status of 400/.test(p)), []);
});
