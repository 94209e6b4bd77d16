// A TLS server on loopback whose certificate is self-signed, so no trust store holds it: what a
// mail server with a private certificate looks like to the engine. It completes no protocol; the
// engine stops at the certificate.
//
//   const server = await startUntrustedTls();
//   server.port
//   await server.stop()
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:tls';

export async function startUntrustedTls() {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-untrusted-'));
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (socket) => socket.end());
  server.on('tlsClientError', () => {});
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    port: server.address().port,
    stop: () => new Promise((ok) => server.close(() => (rmSync(dir, { recursive: true, force: true }), ok()))),
  };
}
