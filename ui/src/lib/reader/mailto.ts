// The fields a mailto address asks the composer to fill in.

export type MailtoFields = { to: string; cc: string; subject: string; body: string };

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function parseMailto(address: string): MailtoFields {
  const rest = address.replace(/^mailto:/i, '');
  const q = rest.indexOf('?');
  const addressPart = decode(q < 0 ? rest : rest.slice(0, q));
  const values = new Map<string, string>();
  if (q >= 0) {
    for (const pair of rest.slice(q + 1).split('&')) {
      const eq = pair.indexOf('=');
      const name = (eq < 0 ? pair : pair.slice(0, eq)).toLowerCase();
      values.set(name, decode(eq < 0 ? '' : pair.slice(eq + 1)));
    }
  }
  return {
    to: [addressPart, values.get('to') ?? ''].filter((s) => s !== '').join(', '),
    cc: values.get('cc') ?? '',
    subject: values.get('subject') ?? '',
    body: values.get('body') ?? '',
  };
}
