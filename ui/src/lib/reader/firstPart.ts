// A long mail's first part, shown while the whole is prepared. Sanitising and parsing a long mail
// a slice at a time keep the window responsive, but leave the reader empty for as long as they
// take; the first part of its markup, sanitised in one short pass by the same rules, fills the
// first screen meanwhile, and the whole is fed in after it (see `feedInto`'s `shown`).
import { frameContent, sanitizeMail, type FrameContent } from './safeHtml';

/** Mails whose markup is longer than this show a first part first. */
export const firstPartFrom = 100_000;

/**
 * About how much markup the first part takes: a screen of most mail (of a newsletter of links,
 * about 300 of them), sanitised in a few tens of milliseconds.
 */
export const firstPartChars = 16_000;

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
  const shown = frameContent(sanitizeMail(part));
  return { ...shown, firstPart: firstPartMark(shown.content) };
}

/** A short mark of a first part's content, written into its frame document to know it again. */
export function firstPartMark(content: string): string {
  // FNV-1a over the text: a frame document left from an earlier first part is told apart.
  let hash = 0x811c9dc5;
  for (let i = 0; i < content.length; i++) hash = Math.imul(hash ^ content.charCodeAt(i), 0x01000193);
  return `${content.length.toString(36)}-${(hash >>> 0).toString(36)}`;
}
