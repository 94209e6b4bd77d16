// Sign-in links found in new mail come from outside: the card accepts one only under strict rules.
const controls = /[\u0000-\u001f\u007f]/;
const redirectNames = new Set([
  'url', 'redirect', 'redirect_uri', 'redirect_url', 'return', 'return_to', 'next', 'target', 'dest', 'destination', 'continue', 'callback',
]);

export type AuthLink = { url: string; domain: string };

function hostOk(host: string): boolean {
  if (!host.includes('.') || host.endsWith('.')) return false;
  if (host === 'localhost' || host.endsWith('.localhost') || host.endsWith('.local')) return false;
  if (/^[0-9.]+$/.test(host) || !/^[a-z0-9.-]+$/.test(host)) return false;
  return host.split('.').every((l) => l.length > 0 && l.length <= 63 && !l.startsWith('-') && !l.endsWith('-'));
}

/** The normalised address and its host, or null when any rule fails. */
export function safeAuthLink(value: unknown): AuthLink | null {
  if (!value || typeof value !== 'object') return null;
  const { url, domain } = value as { url?: unknown; domain?: unknown };
  if (typeof url !== 'string' || typeof domain !== 'string' || controls.test(url)) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  const host = parsed.hostname.toLowerCase();
  if (parsed.protocol !== 'https:' || parsed.username || parsed.password) return null;
  if (parsed.port !== '' && parsed.port !== '443') return null;
  if (host !== domain || !hostOk(host)) return null;
  if (controls.test(decodeURIComponentSafe(parsed.pathname + parsed.search + parsed.hash))) return null;
  for (const [name, v] of parsed.searchParams) {
    if (controls.test(name) || controls.test(v)) return null;
    if (redirectNames.has(name.toLowerCase()) && (/^[a-z][a-z0-9+.-]*:\/\//i.test(v) || v.startsWith('//') || /^javascript:/i.test(v))) return null;
  }
  return { url: parsed.href, domain: host };
}

function decodeURIComponentSafe(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}
