// Parses markup into a document that shows nothing and runs nothing, a piece per task. The
// parser is the one the browser uses for pages arriving over the network in pieces, so the tree
// is the one a single parse would build.

import { nextTask, sliceClock } from './nextTask';

const piece = 32_768;

/** Whether `Cancelled` work should stop. */
export type Cancelled = () => boolean;

export class CancelledError extends Error {
  constructor() {
    super('cancelled');
  }
}

/** The document `html` parses to, as `new DOMParser().parseFromString(html, 'text/html')` builds it. */
export async function parseInSlices(html: string, cancelled: Cancelled): Promise<Document> {
  if (html.length <= piece) return new DOMParser().parseFromString(html, 'text/html');
  let doc: Document;
  try {
    doc = document.implementation.createHTMLDocument('');
    doc.open();
  } catch {
    // No piecewise parser here: one parse it is.
    return new DOMParser().parseFromString(html, 'text/html');
  }
  const clock = sliceClock();
  for (let at = 0; at < html.length; ) {
    let end = Math.min(html.length, at + piece);
    // A character in two halves or a line break in two parts stays whole.
    const last = html.charCodeAt(end - 1);
    if (end < html.length && ((last >= 0xd800 && last <= 0xdbff) || last === 13)) end++;
    doc.write(html.slice(at, end));
    at = end;
    if (clock.due()) {
      await nextTask();
      if (cancelled()) throw new CancelledError();
      clock.restart();
    }
  }
  doc.close();
  return doc;
}
