// A loopback stand-in in front of a real engine: every request goes through to the engine as it
// is, except the ones a test answers itself, over a real connection the test can hold or cut part
// of the way through (the browser's own request interception hands the page a whole answer at once).
import { createServer, request } from 'node:http';

/**
 * Starts the front on 127.0.0.1 for pages served from `origin`. Answers { url, answer, close }:
 * `answer(match, respond)` makes `respond(req, res, head)` answer every request `match(url)` picks
 * (`head(res)` writes the engine's usual head for a streamed JSON answer); it answers a function
 * that stops it.
 */
export async function startFront(engineUrl, origin) {
  const own = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, engineUrl);
    const mine = req.method === 'GET' ? own.find((o) => o.match(url)) : undefined;
    if (mine) {
      mine.respond(req, res, head);
      return;
    }
    const out = request(url, { method: req.method, headers: { ...req.headers, host: url.host } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => res.destroy());
    res.on('close', () => out.destroy());
    req.pipe(out);
  });
  const head = (res) =>
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Access-Control-Allow-Origin': origin,
      'Cache-Control': 'no-store',
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    answer(match, respond) {
      const entry = { match, respond };
      own.unshift(entry);
      return () => own.splice(own.indexOf(entry), 1);
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

/** Writes `body` in pieces of `size` bytes, as the engine streams a long answer. */
export function writePieces(res, body, size = 65_536) {
  for (let at = 0; at < body.length; at += size) res.write(body.subarray(at, at + size));
}

/** Of a list `rows`, what a list request at `url` asks for: its first `limit` when it names one. */
export function rowsAsked(url, rows) {
  const limit = url.searchParams.get('limit');
  return limit === null ? rows : rows.slice(0, Number(limit));
}
