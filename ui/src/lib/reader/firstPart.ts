// A long mail's first part, shown while the whole is prepared. Sanitising and parsing a long mail
// a slice at a time keep the window responsive, but leave the reader empty for as long as they
// take; the first part of its markup, sanitised in one short pass by the same rules, fills the
// first screen meanwhile, and the whole is fed in after it (see `feedInto`'s `shown`).
import { frameContent, sanitizeMail, type FrameContent } from './safeHtml';

/** Mails whose markup is longer than this show a first part first. */
export const firstPartFrom = 100_000;

/**
 * About how much markup the first part takes: a screen of most mail (of a newsletter of links,
 * about 150 of them), sanitised, written and laid out in a few milliseconds each.
 */
export const firstPartChars = 8_000;

/** The start of `source` shown first: cut before a tag, so no tag is cut in two. Null for a short mail. */
export function firstPartOf(source: string): string | null {
  if (source.length <= firstPartFrom) return null;
  const cut = source.indexOf('<', firstPartChars);
  return cut < 0 || cut > firstPartFrom ? null : source.slice(0, cut);
}

/** What the frame shows of the first part of `source`, sanitised; null when there is none to show first. */
export function firstPartContent(source: string): FrameContent | null {
  const part = firstPartOf(source);
  if (part === null) return null;
  return frameContent(sanitizeMail(part));
}
