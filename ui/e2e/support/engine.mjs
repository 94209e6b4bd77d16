// Starts a real velmora-engine in a fresh data directory and reads its handshake: on demo data
// with the in-memory keychain, or (demo false) without demo data under a throw-away keyring.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const repoRoot = resolve(import.meta.dirname, '../../..');
export const enginePath = join(repoRoot, 'build/engine/velmora-engine');
export const calendarEnginePath = join(repoRoot, 'build/engine/app/test_engines/calendar_test_engine');
export const assistantEnginePath = join(repoRoot, 'build/engine/app/test_engines/assistant_test_engine');
const withKeyring = join(repoRoot, 'engine/core/keys/tests/with_keyring.sh');

/**
 * Starts the engine; `port` and `token` may be given to come back on the same address.
 * Answers { url, token, port, request(method, path, body), stop() }.
 */
export async function startEngine({ origins, port = '', token = '', demo = true, env = {} }) {
  const dataDir = mkdtempSync(join(tmpdir(), 'velmora-ui-e2e-'));
  // Without demo data the engine keeps its key and passwords in a real keyring of its own; the
  // wrapper's process group is ended as a whole.
  const [program, args] = demo ? [enginePath, []] : [withKeyring, [enginePath]];
  const child = spawn(program, args, {
    detached: !demo,
    env: {
      ...env,
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      VELMORA_DATA_DIR: dataDir,
      VELMORA_SEED: demo ? '1' : '',
      VELMORA_FAKE_KEYCHAIN: demo ? '1' : '',
      VELMORA_ORIGINS: origins,
      VELMORA_PORT: String(port),
      VELMORA_TOKEN: token,
      VELMORA_NO_REVEAL: '1',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = ended(child);
  const end = (signal) => {
    try {
      if (demo) child.kill(signal);
      else process.kill(-child.pid, signal);
    } catch {}
  };
  const handshake = await handshakeOrGone(child, 'engine', { exited, kill: () => end('SIGKILL'), dataDir });
  const url = `http://127.0.0.1:${handshake.port}`;
  return {
    url,
    port: handshake.port,
    token: handshake.token,
    dataDir,
    // The engine's own process (in demo mode the child is the engine itself).
    pid: child.pid,
    /** A request of another client of the same engine. */
    async request(method, path, body) {
      const answer = await fetch(url + path, {
        method,
        headers: { Authorization: `Bearer ${handshake.token}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await answer.text();
      return { status: answer.status, body: text ? JSON.parse(text) : null };
    },
    /** Ends the engine. (Node hands the child a socket, not a pipe, so closing it would not.) */
    async stop() {
      end('SIGTERM');
      const timer = setTimeout(() => end('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * What the desktop program answers the page's `engine` command when its engine ended at start-up:
 * the engine's last standard-error line without its time stamp (the engine's own reason).
 */
export function lastWords(stderr) {
  const lines = stderr.split('\n').map((l) => l.trimEnd()).filter((l) => l !== '');
  return (lines.at(-1) ?? '').replace(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /, '');
}

/** Runs `program` to its end; answers { code, stderr }. */
function runToEnd(child) {
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((ok) => {
    child.once('exit', (code) => ok({ code, stderr }));
    child.once('error', (e) => ok({ code: null, stderr: e.message }));
  });
}

/**
 * A second engine started on the data folder of `engine` (a running one), as the desktop program
 * would start it; answers its exit status and last words.
 */
export async function secondEngineOn(engine) {
  const child = spawn(enginePath, [], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, VELMORA_DATA_DIR: engine.dataDir },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const { code, stderr } = await runToEnd(child);
  return { code, reason: lastWords(stderr) };
}

/**
 * The engine started where the keyring that holds its store's key stayed locked: a keyring and a
 * store made in one session with the right password, then the engine in a session whose keyring
 * daemon was given a wrong one. Answers its exit status and last words.
 */
export async function engineInLockedKeyring() {
  const home = mkdtempSync(join(tmpdir(), 'velmora-ui-keyring-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    VELMORA_DATA_DIR: join(home, 'store'),
  };
  // The password reaches the daemon on its standard input, as at a login.
  const session = (password) =>
    spawn(
      'dbus-run-session',
      ['--', 'sh', '-c', 'printf %s "$0" | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$1"', password, enginePath],
      { env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] },
    );
  try {
    const maker = session('the right one');
    const made = ended(maker);
    await handshakeOrGone(maker, 'engine', { exited: made, kill: () => process.kill(-maker.pid, 'SIGKILL'), dataDir: home });
    process.kill(-maker.pid, 'SIGTERM');
    await made;
    const locked = session('a wrong one');
    const { code, stderr } = await runToEnd(locked);
    try {
      process.kill(-locked.pid, 'SIGKILL');
    } catch {}
    return { code, reason: lastWords(stderr) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * A loopback port kept for engines told to listen there, for as long as it is not released: a
 * helper holds it bound with SO_REUSEADDR and never listens, so the engine (which binds the same
 * way) can listen on it, also again after a restart, while the system hands it to no one else.
 * Answers { port, release() }.
 */
export async function reservePort() {
  const holder = spawn(
    '/usr/bin/python3',
    [
      '-c',
      'import socket, sys\n' +
        's = socket.socket()\n' +
        's.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n' +
        's.bind(("127.0.0.1", 0))\n' +
        'print(s.getsockname()[1], flush=True)\n' +
        'sys.stdin.read()\n',
    ],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const exited = new Promise((ok) => holder.once('exit', ok));
  const line = await Promise.race([
    new Promise((ok) => createInterface({ input: holder.stdout }).once('line', ok)),
    exited.then((code) => Promise.reject(new Error(`the port holder ended with ${code}`))),
  ]);
  return {
    port: Number(line),
    async release() {
      holder.stdin.end();
      await exited;
    },
  };
}

/** The engine's first line of standard output, or the reason it never came. */
function readHandshake(child, name) {
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${name} did not start: ${stderr}`)), 20_000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      ok(JSON.parse(line));
    });
    const stop = (e) => {
      clearTimeout(timer);
      fail(e);
    };
    child.once('exit', (code) => stop(new Error(`${name} ended with ${code}: ${stderr}`)));
    // A program that is not built cannot start at all: that ends the wait instead of leaving it open.
    child.once('error', (e) => stop(new Error(`${name} could not start: ${e.message}`)));
  });
}

/** Resolves when the child has ended, or never started: a spawn that fails raises no 'exit'. */
function ended(child) {
  return new Promise((ok) => {
    child.once('exit', ok);
    child.once('error', () => ok(null));
  });
}

/**
 * Starts one of the test-only engine programs (the engine's route table over a real store and a
 * fake outside service) for the page at `origin`. Answers { url, token, handshake, request(method, path), stop() }.
 */
/** The child's handshake. A child that never answers leaves neither a process nor its folder behind. */
async function handshakeOrGone(child, name, { exited, kill, dataDir }) {
  try {
    return await readHandshake(child, name);
  } catch (e) {
    kill();
    await exited;
    rmSync(dataDir, { recursive: true, force: true });
    throw e;
  }
}

async function startTestEngine(program, origin) {
  const dataDir = mkdtempSync(join(tmpdir(), 'velmora-test-engine-e2e-'));
  const child = spawn(program, [dataDir, origin], { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = ended(child);
  const handshake = await handshakeOrGone(child, 'test engine', { exited, kill: () => child.kill('SIGKILL'), dataDir });
  const url = `http://127.0.0.1:${handshake.port}`;
  return {
    url,
    token: handshake.token,
    handshake,
    async request(method, path) {
      return fetch(url + path, { method, headers: { Authorization: `Bearer ${handshake.token}` } });
    },
    /** The program ends at the end of its standard input. */
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the test-only calendar engine: the engine's route table over a real store with one
 * connected Google account, whose Google Calendar is the fake Calendar API of the engine's tests.
 * Answers { url, token, googleRequests(), stop() }.
 */
export async function startCalendarEngine(origin) {
  const engine = await startTestEngine(calendarEnginePath, origin);
  return {
    url: engine.url,
    token: engine.token,
    /** What the fake Calendar API was asked, in order. */
    async googleRequests() {
      const answer = await engine.request('GET', '/test/calendar-requests');
      return (await answer.json()).map((r) => ({ ...r, json: r.body ? JSON.parse(r.body) : null }));
    },
    stop: engine.stop,
  };
}

/**
 * Starts the test-only assistant engine: the engine's route table over a real store with one IMAP
 * account and one conversation, the assistant switched on and answered by the fake hosted service
 * of the engine's tests. Answers { url, token, threadId, request(method, path), stop() }.
 */
export async function startAssistantEngine(origin) {
  const engine = await startTestEngine(assistantEnginePath, origin);
  return {
    url: engine.url,
    token: engine.token,
    threadId: engine.handshake.threadId,
    async request(method, path) {
      const answer = await engine.request(method, path);
      return { status: answer.status, body: await answer.json() };
    },
    stop: engine.stop,
  };
}
