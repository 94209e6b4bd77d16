// A long mail's frame document is loaded by a navigation of its frame, and a browser commits that
// navigation only after its next rendering step: the mail's first part, ready at once, would wait
// tens of milliseconds for its document. A frame is therefore kept ready off screen, loaded with
// the empty document the next long mail would get (the same sandbox, policy and styles), and moved
// into the reader when that mail is opened. It is used only where moving a frame keeps its document
// (`moveBefore`): elsewhere a move would load it again. Each spare serves one mail and is never
// shown with anything else: its document has held no other mail's content, and no mail's document
// is ever given to another.
import { currentMailFont, preferences } from '$lib/mail/preferences.svelte';
import { theme } from '$lib/shell/theme.svelte';
import { assembleFrameDocument } from './safeHtml';

/** The empty document a long mail's frame is loaded with, for a mark telling it from others. */
export type EmptyDocument = (mark: string) => string;

/**
 * The empty document of the next long mail opened, as the reader will ask for it under the
 * settings of now: images as the preference says, the theme's colours, the mail font. (A mail
 * bringing its own dark colours asks for another in the dark theme, and loads it.)
 */
export function spareDocument(): EmptyDocument {
  return (mark) =>
    assembleFrameDocument({ content: '', ownDark: false, longMail: mark }, preferences.loadImages, theme.current === 'dark', currentMailFont());
}

type Spare = { frame: HTMLIFrameElement; doc: string; mark: string; loaded: boolean };

let spare: Spare | null = null;
let host: HTMLElement | null = null;
let spares = 0;
let scheduled = false;

type Movable = Element & { moveBefore(node: Node, child: Node | null): void };

/** Whether this browser moves a frame without loading it again. */
export function framesMove(): boolean {
  return typeof Element !== 'undefined' && typeof (Element.prototype as Partial<Movable>).moveBefore === 'function';
}

/** Moves `frame` (a spare taken) to the end of `into`, keeping its document. */
export function moveFrameInto(into: Element, frame: HTMLIFrameElement) {
  (into as Movable).moveBefore(frame, null);
}

function spareHost(): HTMLElement {
  if (host?.isConnected) return host;
  host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  // Laid out but never seen and never in the way: off screen, no height, nothing to hit.
  host.style.cssText = 'position:fixed;left:-10000px;top:0;width:800px;height:0;overflow:hidden;visibility:hidden;pointer-events:none';
  document.body.appendChild(host);
  return host;
}

/** Loads a new spare frame with `emptyDocument`, in place of the one kept (if any). */
export function makeSpare(emptyDocument: EmptyDocument) {
  if (!framesMove()) return;
  spare?.frame.remove();
  const mark = `spare-${++spares}`;
  const doc = emptyDocument(mark);
  const frame = document.createElement('iframe');
  // As the reader's own frame: no script, no referrer.
  frame.setAttribute('sandbox', 'allow-same-origin');
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.setAttribute('tabindex', '-1');
  frame.srcdoc = doc;
  const made: Spare = { frame, doc, mark, loaded: false };
  frame.addEventListener('load', () => (made.loaded = true), { once: true });
  spare = made;
  spareHost().appendChild(frame);
}

/** `makeSpare` when the page is next idle, unless one is made meanwhile. */
export function makeSpareWhenIdle(emptyDocument: () => EmptyDocument) {
  if (!framesMove() || scheduled) return;
  scheduled = true;
  const make = () => {
    scheduled = false;
    if (!spare) makeSpare(emptyDocument());
  };
  if (typeof requestIdleCallback === 'function') requestIdleCallback(make, { timeout: 3_000 });
  else setTimeout(make, 0);
}

/**
 * The spare frame, taken out of the keeping, when it has loaded exactly the document
 * `emptyDocument` makes and nothing has been put into it since; its mark is changed to `mark`.
 * Null otherwise (a spare of other settings is dropped).
 */
export function takeSpare(emptyDocument: EmptyDocument, mark: string): HTMLIFrameElement | null {
  const s = spare;
  if (!s || !s.loaded) return null;
  spare = null;
  const d = s.frame.contentDocument;
  const marked = d?.querySelector('meta[name="velmora-first-part"]');
  const fresh = d !== null && d !== undefined && d.readyState === 'complete' && d.body?.childNodes.length === 0 && marked?.getAttribute('content') === s.mark;
  if (!fresh || s.doc !== emptyDocument(s.mark)) {
    s.frame.remove();
    return null;
  }
  marked!.setAttribute('content', mark);
  return s.frame;
}

/** Drops the spare kept (for tests, and when the settings it was made for change). */
export function dropSpare() {
  spare?.frame.remove();
  spare = null;
}
