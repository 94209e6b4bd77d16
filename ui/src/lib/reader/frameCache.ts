// The prepared content of the mails opened last. Sanitising and parsing a long mail is the costly
// part of showing it; the display settings only change the document built around it.
import type { FrameContent } from './safeHtml';

const kept = 16;
// Mail with large embedded pictures is prepared again rather than held: the cache stays small.
const largestKept = 1_000_000;
const cache = new Map<string, FrameContent>();

/** The content prepared for `source` before, if it is still kept. */
export function knownContent(source: string): FrameContent | undefined {
  const known = cache.get(source);
  if (known) {
    cache.delete(source);
    cache.set(source, known);
  }
  return known;
}

/** The content prepared for `source` before, or `prepare()`'s, kept for next time. */
export function rememberedContent(source: string, prepare: () => FrameContent): FrameContent {
  const known = cache.get(source);
  if (known) {
    // Most recently used last, so the oldest is the first to go.
    cache.delete(source);
    cache.set(source, known);
    return known;
  }
  const made = prepare();
  if (source.length > largestKept) return made;
  cache.set(source, made);
  if (cache.size > kept) cache.delete(cache.keys().next().value as string);
  return made;
}
