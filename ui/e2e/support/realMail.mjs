// Real mail for browser tests: a throw-away Dovecot (the engine tests' own, with a Drafts folder),
// the engine tests' SMTP server writing every accepted message to a spool, and an engine without
// demo data under a throw-away keyring. By default one password account ("alice" on 127.0.0.1,
// security "none") is added through POST /accounts, as the page would add it.
//
//   const mail = await startRealMail({ origins });
//   mail.engine            // as startEngine answers: url, token, request(method, path, body), stop()
//   mail.account           // the added account record (null with `account: false`)
//   await mail.deliver(raw)            // puts an RFC 5322 message into INBOX (or another folder)
//   await mail.createFolder('Lists/dev')  // a server folder, its parents left unmade
//   await mail.folder('Drafts')        // the messages in a server folder: [{ raw, flags }]
//   await mail.sent()                  // what the SMTP server accepted: [{ raw, envelope }]
//   await mail.anotherSmtp()           // one more plain SMTP server on the same spool: { port, stop() }
//   await mail.stop()
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { startEngine } from './engine.mjs';

const repoRoot = resolve(import.meta.dirname, '../../..');

/** A Maildir folder's messages, or null when a file listed was gone before it could be read. */
function readMaildir(base) {
  const found = [];
  for (const sub of ['new', 'cur']) {
    const dir = join(base, sub);
    if (!existsSync(dir)) continue;
    for (const file of readdirSync(dir)) {
      const flags = file.includes(':2,') ? file.slice(file.indexOf(':2,') + 3) : '';
      if (flags.includes('T')) continue;
      let raw;
      try {
        raw = readFileSync(join(dir, file), 'utf8');
      } catch (e) {
        if (e.code === 'ENOENT') return null;
        throw e;
      }
      found.push({ raw, flags });
    }
  }
  return found;
}

export const dovecotHelper = join(repoRoot, 'build/engine/sync/imap/dovecot_test_server');
const smtpScript = join(repoRoot, 'engine/sync/smtp/tests/smtp_server.py');

export const mailUser = { email: 'alice@example.com', username: 'alice', password: 'secret' };

async function startDovecot() {
  const child = spawn(dovecotHelper, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const line = await new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once('line', ok);
    // A helper that is not built cannot start at all: that ends the wait instead of leaving it open.
    child.once('error', (e) => fail(new Error(`dovecot helper could not start: ${e.message}`)));
    child.once('exit', (code) => fail(new Error(`dovecot helper ended with ${code}: ${stderr}`)));
  });
  const info = JSON.parse(line);
  const exited = new Promise((ok) => child.once('exit', ok));
  return {
    ...info,
    root: dirname(info.configFile),
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** The server listens on a port the system picks and reports it once it accepts connections. */
async function startSmtp(spool, tls) {
  const args = [smtpScript, '--spool', spool, '--user', 'alice', '--password', 'secret'];
  args.push('--mode', tls ? 'tls' : 'plain');
  if (tls) args.push('--cert', tls.certFile, '--key', tls.keyFile);
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((ok) => child.once('exit', ok));
  const line = await Promise.race([
    new Promise((ok) => createInterface({ input: child.stdout }).once('line', ok)),
    exited.then((code) => Promise.reject(new Error(`SMTP server ended with ${code}: ${stderr}`))),
  ]);
  const port = Number(line);
  if (!Number.isInteger(port) || port <= 0) {
    child.kill('SIGTERM');
    throw new Error(`SMTP server reported "${line}" instead of its port`);
  }
  return {
    port,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

/** The settings the account form sends, for the plain ports (security "none") or the TLS ones. */
export function accountSettings(mail, { tls = false, name = 'Alice' } = {}) {
  const server = (port) => ({ host: '127.0.0.1', port, security: tls ? 'tls' : 'none' });
  return {
    name,
    email: mailUser.email,
    username: mailUser.username,
    password: mailUser.password,
    imap: server(tls ? mail.imap.tlsPort : mail.imap.plainPort),
    smtp: server(tls ? mail.smtp.tlsPort : mail.smtp.port),
  };
}

/**
 * Starts the servers and the engine. `origins`: the served pages' origin; `account`: whether the
 * plain account is added; `smtpTls`: also an SMTP server with implicit TLS (`smtp.tlsPort`), whose
 * certificate, like Dovecot's, the engine trusts.
 * `env`: more of the engine's environment (where it saves attachments, say).
 */
export async function startRealMail({ origins, account = true, smtpTls = false, env = {} } = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'velmora-real-mail-'));
  const stops = [];
  const stop = async () => {
    for (const s of stops.reverse()) await s().catch(() => {});
    rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const dovecot = await startDovecot();
    stops.push(() => dovecot.stop());
    const spool = join(scratch, 'spool');
    spawnSync('mkdir', ['-p', spool]);
    const smtp = await startSmtp(spool, null);
    stops.push(() => smtp.stop());
    let smtpTlsServer = null;
    if (smtpTls) {
      smtpTlsServer = await startSmtp(spool, dovecot);
      stops.push(() => smtpTlsServer.stop());
    }
    // The engine verifies servers against the system's trust store, here the test CA alone.
    const engine = await startEngine({ origins, demo: false, env: { ...env, SSL_CERT_FILE: dovecot.caFile } });
    stops.push(() => engine.stop());

    const mail = {
      engine,
      account: null,
      imap: { host: '127.0.0.1', plainPort: dovecot.plainPort, tlsPort: dovecot.tlsPort },
      smtp: { port: smtp.port, tlsPort: smtpTlsServer?.port ?? null },
      stop,
      /** Files a message in a server folder, as a delivery would. */
      async deliver(raw, folder = 'INBOX') {
        const r = spawnSync('doveadm', ['-c', dovecot.configFile, 'save', '-u', 'alice', '-m', folder], { input: raw });
        if (r.status !== 0) throw new Error(`doveadm save: ${r.stderr}`);
      },
      /** Makes a server folder; its parents are not made, so the server lists them as folders of folders only. */
      async createFolder(path) {
        const r = spawnSync('doveadm', ['-c', dovecot.configFile, 'mailbox', 'create', '-u', 'alice', path]);
        if (r.status !== 0) throw new Error(`doveadm mailbox create: ${r.stderr}`);
      },
      /** The messages of a server folder with their Maildir flags (S seen, D draft, T deleted). */
      async folder(name) {
        const base = join(dovecot.root, 'mail/alice/Maildir', name === 'INBOX' ? '' : `.${name}`);
        // The server renames a message's file to change its flags and unlinks it at an expunge,
        // so a file listed may be gone before it is read: the folder is then read again whole,
        // never reported without a message that was only being renamed.
        for (let scan = 0; scan < 50; scan++) {
          const found = readMaildir(base);
          if (found) return found;
        }
        throw new Error(`the folder ${name} kept changing while it was read`);
      },
      /** Another plain SMTP server writing to the same spool, for an account of its own; stopped with the rest. */
      async anotherSmtp() {
        const another = await startSmtp(spool, null);
        stops.push(() => another.stop());
        return another;
      },
      /** Every message the SMTP servers accepted, oldest first, with its envelope. */
      async sent() {
        const names = existsSync(spool) ? readdirSync(spool).filter((f) => /^msg-\d+\.json$/.test(f)) : [];
        names.sort((a, b) => parseInt(a.slice(4)) - parseInt(b.slice(4)));
        return names.map((n) => ({
          envelope: JSON.parse(readFileSync(join(spool, n), 'utf8')),
          raw: readFileSync(join(spool, n.replace('.json', '.eml')), 'latin1'),
        }));
      },
    };
    if (account) {
      const added = await engine.request('POST', '/accounts', accountSettings(mail));
      if (added.status !== 200) throw new Error(`adding the account: ${JSON.stringify(added.body)}`);
      mail.account = added.body;
    }
    return mail;
  } catch (e) {
    await stop();
    throw e;
  }
}
