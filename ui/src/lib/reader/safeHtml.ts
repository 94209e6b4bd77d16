// Mail HTML is hostile until proven otherwise: it is sanitised, stripped of anything that could
// navigate or fetch on its own, and shown in a frame whose own policy allows no script and, until
// the user asks, no remote content.
import DOMPurify, { type Config } from 'dompurify';
import { sanitizeDocumentInSlices } from './slicedSanitize';
import { bodyOf, headOf, rootOf } from './documentParts';
import { showsNothing } from './shownNothing';
import { nextTask } from './nextTask';
import { CancelledError, parseInSlices, type Cancelled } from './slicedParse';

export const unavailableText = 'Secure HTML rendering is unavailable.';

/** The sanitiser prefixes every id and name, so the id patterns are also tried with the prefix. */
const idPrefix = 'user-content-';

function byIdAndPrefixedId(id: string, rest = ''): string[] {
  return [`#${id}${rest}`, `#${idPrefix}${id}${rest}`];
}

/** Elements that hold the quoted part of a reply, tried in this order. */
export const quoteSelectors: string[] = [
  'blockquote[type="cite"]',
  '.gmail_quote',
  '.yahoo_quoted',
  ...byIdAndPrefixedId('divRplyFwdMsg'),
  ...byIdAndPrefixedId('divRplyFwdMsg', ' ~ *'),
  ...byIdAndPrefixedId('appendonsend'),
  ...byIdAndPrefixedId('appendonsend', ' ~ *'),
  '.moz-cite-prefix',
  '.moz-cite-prefix ~ *',
];

// Quoted parts that start at a marker and run to the end of its parent are not folded by a style
// rule that looks at siblings: matching one costs time growing with the square of their number,
// seconds for a mail of thousands of links. They are marked with a class once, instead.
const followsMarker = / ~ \*$/;
const quoteStarts = quoteSelectors.filter((s) => followsMarker.test(s)).map((s) => s.replace(followsMarker, ''));
const quotedClass = 'vl-quoted';
const quoteStartList = quoteStarts.join(', ');
const foldedSelectors = [...quoteSelectors.filter((s) => !followsMarker.test(s)), `.${quotedClass}`];

/** Marks what follows a quote's marker as quoted; answers whether the mail has a quoted part. */
export function markQuotes(d: Document): boolean {
  const marked = new Set<Element>();
  for (const start of d.querySelectorAll(quoteStartList)) {
    for (let el = start.nextElementSibling; el && !marked.has(el); el = el.nextElementSibling) {
      marked.add(el);
      el.classList.add(quotedClass);
    }
  }
  return d.querySelector(foldedSelectors.join(', ')) !== null;
}

/**
 * Marks `node`, just added to a document in order, as `markQuotes` would mark it: an element
 * after a quote's marker or after one marked, and (`whole`: with its subtree) what follows a
 * marker inside it. The document keeps no quoted part unfolded while it fills.
 */
export function markQuotesAsAdded(node: Node, whole: boolean) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const el = node as Element;
  const before = el.previousElementSibling;
  if (before && (before.classList.contains(quotedClass) || before.matches(quoteStartList))) el.classList.add(quotedClass);
  if (!whole) return;
  const marked = new Set<Element>();
  for (const start of el.querySelectorAll(quoteStartList))
    for (let next = start.nextElementSibling; next && !marked.has(next); next = next.nextElementSibling) {
      marked.add(next);
      next.classList.add(quotedClass);
    }
}

/** Elements whose text keeps its own fixed-width font. */
export const monospaceSelectors: string[] = [
  'pre',
  'code',
  'kbd',
  'samp',
  'tt',
  'font[face*="mono" i]',
  'font[face*="courier" i]',
  '[style*="mono" i]',
  '[style*="courier" i]',
  '[style*="consolas" i]',
  '[style*="menlo" i]',
];

const forbiddenTags = [
  'script', 'iframe', 'frame', 'frameset', 'form', 'input', 'button', 'textarea', 'select', 'option',
  'object', 'embed', 'applet', 'base', 'meta', 'link', 'video', 'audio', 'source', 'track', 'svg', 'math',
];
const forbiddenAttributes = ['srcdoc', 'action', 'formaction', 'ping', 'target', 'download', 'autofocus', 'contenteditable'];

export const mailConfig: Config = {
  WHOLE_DOCUMENT: true,
  ADD_TAGS: ['style'],
  FORBID_TAGS: forbiddenTags,
  FORBID_ATTR: forbiddenAttributes,
  ALLOW_DATA_ATTR: false,
  SANITIZE_NAMED_PROPS: true,
};

/** The sanitised mail as a complete document (head included). */
export function sanitizeMail(html: string): string {
  if (!DOMPurify.isSupported) throw new Error(unavailableText);
  return DOMPurify.sanitize(html, mailConfig) as string;
}

/**
 * What `sanitizeMail` answers, worked out a slice per task so the page stays responsive. Throws
 * `CancelledError` once `cancelled()` says so.
 */
export async function sanitizeMailInSlices(html: string, cancelled: Cancelled, runNodes?: number): Promise<string> {
  if (!DOMPurify.isSupported) throw new Error(unavailableText);
  const doc = await sanitizeDocumentInSlices(html, mailConfig, cancelled, runNodes);
  await nextTask();
  if (cancelled()) throw new CancelledError();
  const root = rootOf(doc);
  if (!root) throw new Error('no document');
  return root.outerHTML;
}

const darkDeclaration = /prefers-color-scheme\s*:\s*dark|color-scheme\s*:[^;"'}]*\bdark\b/i;

/** Whether the mail brings its own dark colours. */
export function declaresDarkSupport(html: string): boolean {
  return darkDeclaration.test(html);
}

const remoteStart = String.raw`["']?\s*(?:\/\/|https?:\/\/)`;
const remotePatterns: RegExp[] = [
  /\ssrcset\s*=\s*("[^"]*\/\/[^"]*"|'[^']*\/\/[^']*'|[^\s>]*\/\/)/i,
  new RegExp(String.raw`<img\b[^>]*?\ssrc\s*=\s*${remoteStart}`, 'i'),
  new RegExp(String.raw`\s(?:background|poster)\s*=\s*${remoteStart}`, 'i'),
  new RegExp(String.raw`url\(\s*${remoteStart}`, 'i'),
  new RegExp(String.raw`<link\b[^>]*?\shref\s*=\s*${remoteStart}`, 'i'),
  new RegExp(String.raw`<image\b[^>]*?\s(?:xlink:)?href\s*=\s*${remoteStart}`, 'i'),
  new RegExp(String.raw`@import\s+(?:url\(\s*)?${remoteStart}`, 'i'),
];

/** Whether showing the mail as written would fetch something from the network. */
export function hasRemoteContent(html: string): boolean {
  return remotePatterns.some((p) => p.test(html));
}

/** A mail font as the frame needs it: its family and the style-sheet text of its faces. */
export type FrameFont = { family: string; css: string };

// Nothing in a mail moves: an endless animation would keep the window's web process busy for as
// long as the mail is open. The layer wins over the mail's own important rules.
const stillStyle = `@layer vl-still {
  *, *::before, *::after { animation: none !important; transition: none !important; }
}
`;

const baseStyle = (quotes: string) => `${stillStyle}:root { color-scheme: light; }
body { margin: 0; padding: 4px 0; display: flow-root; background: #fff; color: #1c1b1b; overflow-wrap: anywhere;
  font: 15px/1.6 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; }
::-webkit-scrollbar { width: 6px; height: 6px; }
::-webkit-scrollbar-thumb { background: rgb(0 0 0 / 0.2); border-radius: 3px; }
::-webkit-scrollbar-track { background: transparent; }
img { max-width: 100%; height: auto; }
pre { white-space: pre-wrap; }
:root:not(.vl-show-quotes) :is(${quotes}) { display: none !important; }
`;

const nativeDarkStyle = `:root { color-scheme: dark; }
body { background: #121212; color: #ededed; }
::-webkit-scrollbar-thumb { background: rgb(255 255 255 / 0.25); }
`;

// The mail's content is inverted and turned back to its hues; pictures are not filtered twice
// (colour values are clamped between filter steps, so that is no way back for saturated colours):
// the reader shows each picture again, unfiltered, in a layer outside the inverted body
// (`pictureLayerClass`) and hides the filtered one beneath it. Background pictures still get
// the filter again.
export const pictureLayerClass = 'vl-pictures';
export const pictureLayerOnClass = 'vl-picture-layer';
// A picture that did not load (remote content blocked, say) has no copy: its placeholder stays,
// inverted with the text around it.
export const unloadedPictureMark = 'data-vl-unloaded';
const invertingStyle = `:root:root:root { background: #121212 !important; }
body { filter: invert(1) hue-rotate(180deg); background: #ededed; }
[background], [style*="background-image" i], [style*="background: url" i],
[style*="background:url" i] { filter: invert(1) hue-rotate(180deg); }
[background] img, [style*="background" i] img { filter: none; }
:root.${pictureLayerOnClass} body img:not([${unloadedPictureMark}]) { opacity: 0 !important; }
.${pictureLayerClass} { position: absolute; left: 0; top: 0; width: 0; height: 0; overflow: visible; pointer-events: none; }
.${pictureLayerClass} > img { position: absolute !important; margin: 0 !important; padding: 0 !important; border: 0 !important;
  max-width: none !important; max-height: none !important; min-width: 0 !important; min-height: 0 !important;
  filter: none !important; opacity: 1 !important; transform: none !important; box-sizing: content-box !important; }
`;

function fontStyle(font: FrameFont): string {
  const mono = monospaceSelectors.join(', ');
  return `${font.css}
@layer vl-font {
  body, body *:not(${mono}):not(:is(${mono}) *) { font-family: ${font.family} !important; }
}
`;
}

/** The policy of the frame's own document. */
export function framePolicy(remoteAllowed: boolean, font: FrameFont | null, pageOrigin: string | null): string {
  let fonts = 'font-src data:';
  if (font && font.css) {
    fonts += " 'self'";
    if (pageOrigin && pageOrigin !== 'null') fonts += ` ${pageOrigin}`;
  }
  return (
    `default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:${remoteAllowed ? ' https:' : ''}; ` +
    `${fonts}; media-src 'none'; base-uri 'none'; form-action 'none'`
  );
}

const parsed = (html: string) => new DOMParser().parseFromString(html, 'text/html');

/**
 * Only the head's style elements and the body's children of the sanitised document: its own
 * html and body tags would otherwise set attributes on the frame's root and body (a class that
 * shows folded quotes, say, or one that cancels dark mode).
 */
export function mailContent(sanitized: string): string {
  return contentOf(parsed(sanitized));
}

function contentOf(doc: Document): string {
  const head = headOf(doc);
  const body = bodyOf(doc);
  const styles = head ? [...head.querySelectorAll('style')].map((s) => s.outerHTML).join('') : '';
  return styles + (body?.innerHTML ?? '');
}

/** Said above a mail whose formatting could not be prepared, shown as its plain text instead. */
export const unrenderedNote = "This message couldn't be shown with its formatting, so it is shown as plain text.";



/** Renames tags that could change the document's address, policy or fetch style sheets. */
export function defuse(html: string): string {
  return html
    .replace(/<(\/?)(meta|base)\b/gi, '<$1x-$2')
    .replace(/(\s(?:src|href|srcset|poster|background)\s*=\s*["']?\s*)\/\/(?=[\w.-])/gi, '$1https://')
    .replace(/(url\(\s*["']?\s*)\/\/(?=[\w.-])/gi, '$1https://')
    .replace(/<(\/?)link\b/gi, '<$1x-link');
}

function escapeAttribute(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

/**
 * What a frame shows of a mail, whatever the display settings: the costly part, worth keeping.
 * `longMail` marks the empty document a long mail's first part is written into; `blank` says
 * that the content shows nothing at all (see `showsNothing`).
 */
export type FrameContent = { content: string; ownDark: boolean; longMail?: string; blank?: boolean };

export function frameContent(sanitized: string): FrameContent {
  const doc = parsed(sanitized);
  return { content: defuse(contentOf(doc)), ownDark: declaresDarkSupport(sanitized), blank: showsNothing(doc) };
}

/** `frameContent(sanitizeMail(source))`, worked out a slice per task. */
export async function frameContentInSlices(source: string, cancelled: Cancelled): Promise<FrameContent> {
  let sanitized: string;
  try {
    sanitized = await sanitizeMailInSlices(source, cancelled);
  } catch (e) {
    if (e instanceof CancelledError || (e instanceof Error && e.message === unavailableText)) throw e;
    // A tree the slices cannot account for is sanitised in one pass, however long that takes.
    return frameContent(sanitizeMail(source));
  }
  const doc = await parseInSlices(sanitized, cancelled);
  const pause = async () => {
    await nextTask();
    if (cancelled()) throw new CancelledError();
  };
  await pause();
  const content = contentOf(doc);
  const blank = showsNothing(doc);
  await pause();
  return { content: defuse(content), ownDark: declaresDarkSupport(sanitized), blank };
}

/** The frame document of content already prepared, under the given display settings. */
export function assembleFrameDocument(
  prepared: FrameContent,
  remoteAllowed: boolean,
  dark: boolean,
  font: FrameFont | null,
  pageOrigin: string | null = typeof location !== 'undefined' ? location.origin : null,
): string {
  const content = prepared.content;
  let style = baseStyle(foldedSelectors.join(', '));
  if (dark) style += prepared.ownDark ? nativeDarkStyle : invertingStyle;
  if (font) style += fontStyle(font);
  const policy = framePolicy(remoteAllowed, font, pageOrigin);
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(policy)}">` +
    '<meta name="velmora-frame" content="1">' +
    (prepared.longMail ? `<meta name="velmora-first-part" content="${escapeAttribute(prepared.longMail)}">` : '') +
    `<style>${style.replace(/<\//g, '<\\/')}</style></head><body>${content}</body></html>`
  );
}

/**
 * Past these a mail's formatting would hold the window (sanitising, parsing and laying out run on
 * the page's only thread), so it is shown as plain text instead. Fed into its frame a piece at a
 * time, a mail is laid out a piece per step, but the browser now and then lays out all that is
 * already in again at once (a table without a set width holding tables of percentage width does,
 * for one): the element count keeps such a step short.
 */
export const formattedLimits = { chars: 2_000_000, depth: 300, elements: 6_000 };

export const plainTextNote = 'This message is too large or too deeply nested to show with its formatting, so it is shown as plain text.';

// Elements that hold nothing, and those a following sibling closes on its own: neither deepens
// the nesting as written. The longest of their names has eight letters.
const notNesting = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr',
  'p', 'li', 'dt', 'dd', 'tr', 'td', 'th', 'option', 'thead', 'tbody', 'tfoot', 'colgroup',
]);
const longestNotNesting = 8;

/** Whether a character code may continue a tag name: a letter, digit, "_", ":" or "-". */
function inTagName(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 95 || c === 58 || c === 45;
}

/** How deeply the mail's elements nest, read from the text alone; counting stops past `limit`. */
export function nestingDepth(html: string, limit: number): number {
  // A tag is "<", an optional "/", a letter and more name characters, and anything up to the next
  // ">". Attribute text is not parsed: a ">" inside a quoted value ends the tag early, which costs
  // nothing here but keeps the scan linear. A tag closes itself when a "/" comes right before its
  // ">". Scanned by hand: a pattern's matches cost a tenth of a second for a newsletter of
  // thousands of links on a busy machine, the first time they run.
  let depth = 0;
  let deepest = 0;
  for (let at = html.indexOf('<'); at >= 0; at = html.indexOf('<', at + 1)) {
    let name = at + 1;
    const closing = html.charCodeAt(name) === 47;
    if (closing) name++;
    const letter = html.charCodeAt(name) | 32;
    if (letter < 97 || letter > 122) continue;
    let nameEnd = name + 1;
    while (nameEnd < html.length && inTagName(html.charCodeAt(nameEnd))) nameEnd++;
    const end = html.indexOf('>', nameEnd);
    // No tag is closed after this one: none starts after it either.
    if (end < 0) break;
    at = end;
    if (html.charCodeAt(end - 1) === 47) continue;
    if (nameEnd - name <= longestNotNesting && notNesting.has(html.slice(name, nameEnd).toLowerCase())) continue;
    if (closing) {
      if (depth > 0) depth--;
      continue;
    }
    depth++;
    if (depth > deepest) {
      deepest = depth;
      if (deepest > limit) break;
    }
  }
  return deepest;
}

/** How many elements the mail's text opens, read from the text alone; counting stops past `limit`. */
export function elementCount(html: string, limit: number): number {
  const start = /<[a-zA-Z]/g;
  let count = 0;
  while (count <= limit && start.test(html)) count++;
  return count;
}

/** Whether the mail is past the limits for formatted display. */
export function tooHeavyToFormat(html: string): boolean {
  const { chars, depth, elements } = formattedLimits;
  return html.length > chars || elementCount(html, elements) > elements || nestingDepth(html, depth) > depth;
}

// Enough text to read; more would only cost layout time in the reader.
const plainTextCap = 100_000;
// Far more markup than that much text ever needs: the rest is not even scanned.
const plainSourceCap = 1_000_000;
const entities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

/** The readable text of a mail's HTML, without building a document: tags dropped, breaks kept. */
export function plainTextOf(html: string): string {
  const passes = plainTextPasses(html);
  for (;;) {
    const step = passes.next();
    if (step.done) return step.value;
  }
}

/**
 * plainTextOf a pass at a time: each pass goes once over up to a million characters, and all of
 * them in one task held the page for some 50 ms on a busy machine. Pausing at each yield, the
 * caller spreads them over tasks; the value returned is the text.
 */
export function* plainTextPasses(html: string): Generator<void, string> {
  const cut = html.length > plainSourceCap;
  let text = (cut ? html.slice(0, plainSourceCap).replace(/<[^>]*$/, '') : html).replace(/<(style|script|head|title)\b[\s\S]*?<\/\1\s*>/gi, '');
  yield;
  text = text.replace(/<!--[\s\S]*?-->/g, '');
  yield;
  text = text.replace(/<(?:br|\/p|\/div|\/tr|\/li|\/h[1-6]|\/table|\/blockquote)\b[^>]*>/gi, '\n');
  yield;
  text = text.replace(/<[^>]*>/g, '');
  yield;
  text = text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return entities[name.toLowerCase()] ?? whole;
  });
  yield;
  text = text.replace(/[ \t\u00a0]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  return text.length > plainTextCap ? text.slice(0, plainTextCap) + '…' : cut ? text + '…' : text;
}
