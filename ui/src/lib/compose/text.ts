// The text a composition starts with: quoted replies, forwarded blocks, signatures and address lists.
import type { Address, Message } from '$lib/mail/types';

const signatureMark = '\n\n-- \n';

function signatureBlock(signature: string): string {
  const s = signature.trim();
  return s ? signatureMark + s : '';
}

/** Adds the signature: above a quote (a body that begins with a line break), else at the end. */
export function addSignature(body: string, signature: string): string {
  const block = signatureBlock(signature);
  if (!block) return body;
  return body.startsWith('\n') ? block + body : body + block;
}

/** Replaces the old account's signature with the new one; an edited signature is left alone. */
export function swapSignature(body: string, oldSignature: string, newSignature: string): string {
  const oldBlock = signatureBlock(oldSignature);
  if (!oldBlock) return addSignature(body, newSignature);
  const at = body.indexOf(oldBlock);
  if (at < 0) return body;
  return body.slice(0, at) + signatureBlock(newSignature) + body.slice(at + oldBlock.length);
}

function dateText(date: string, locale?: string): string {
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return date;
  return d.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

/** The reply body: two line breaks, the attribution line and every line of the original quoted. */
export function quoteForReply(message: Pick<Message, 'body' | 'date' | 'from'>, locale?: string): string {
  const lines = message.body.split(/\r\n|\r|\n/).map((line) => (line === '' ? '>' : `> ${line}`));
  const who = message.from.name || message.from.email;
  return `\n\nOn ${dateText(message.date, locale)}, ${who} wrote:\n${lines.join('\n')}`;
}

function person(a: Address): string {
  return a.name && a.name !== a.email ? `${a.name} <${a.email}>` : a.email;
}

/** The forwarded original under its header lines. */
export function forwardBlock(message: Pick<Message, 'body' | 'date' | 'from' | 'to'>, subject: string, locale?: string): string {
  return [
    '\n\n---------- Forwarded message ----------',
    `From: ${person(message.from)}`,
    `Date: ${dateText(message.date, locale)}`,
    `Subject: ${subject}`,
    `To: ${message.to.map(person).join(', ')}`,
    '',
    message.body,
  ].join('\n');
}

// A display name of plain words (letters of any script, digits, dots and the other characters an
// address's words may hold, but "=" and "?", which could begin an encoded word) between single
// spaces reads back as itself without quotes.
const plainName = /^[\p{L}\p{M}\p{N}.!#$%&'*+\-/^_`{|}~]+(?: [\p{L}\p{M}\p{N}.!#$%&'*+\-/^_`{|}~]+)*$/u;

/** Recipients as an address field holds them: names in quotes only where they need them, escaped. */
export function formatAddressList(addresses: Address[]): string {
  return addresses
    .map((a) => {
      if (!a.name || a.name === a.email) return a.email;
      if (plainName.test(a.name)) return `${a.name} <${a.email}>`;
      return `"${a.name.replace(/["\\]/g, (c) => `\\${c}`)}" <${a.email}>`;
    })
    .join(', ');
}

/** The subject with the prefix in front, unless it already begins with it in any letter case. */
export function withPrefix(prefix: string, subject: string): string {
  return subject.toLowerCase().startsWith(prefix.toLowerCase()) ? subject : `${prefix} ${subject}`;
}

/** Lower-cased and Unicode-folded, so one address written two ways compares equal. */
export function foldAddress(email: string): string {
  return email.trim().normalize('NFKC').toLowerCase();
}
