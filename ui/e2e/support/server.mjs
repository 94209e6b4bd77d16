// Serves the built pages the way the desktop program does: any address that names no file gets
// the page document, and the page document carries the production security policy with the
// hashes of its inline scripts.
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

export const builtPolicy =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; " +
  "font-src 'self' data:; connect-src ipc: http://ipc.localhost http://127.0.0.1:*; frame-src 'self' about:; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";

/** The source expressions of every inline script of a page document, in document order. */
export function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)) {
    if (m[1] && /\ssrc=/.test(m[1])) continue;
    hashes.push(`'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`);
  }
  return hashes;
}

/** The policy sent with a page document. */
export function policyFor(html) {
  return builtPolicy.replace("script-src 'self'", `script-src 'self' ${inlineScriptHashes(html).join(' ')}`);
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

async function tryRead(root, key) {
  const path = normalize(join(root, key));
  if (!path.startsWith(root)) return null;
  try {
    return { path, bytes: await readFile(path) };
  } catch {
    return null;
  }
}

/** Starts the server on 127.0.0.1; answers { origin, close }. */
export async function servePages(root) {
  const server = createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const found =
      (await tryRead(root, rel)) ??
      (await tryRead(root, `${rel}.html`)) ??
      (await tryRead(root, `${rel}/index.html`)) ??
      (await tryRead(root, 'index.html'));
    const headers = {
      'Content-Type': types[extname(found.path)] ?? 'application/octet-stream',
      'Cache-Control': 'no-cache, no-store, must-revalidate',
    };
    if (found.path.endsWith('.html')) headers['Content-Security-Policy'] = policyFor(found.bytes.toString('utf8'));
    res.writeHead(200, headers);
    res.end(found.bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
