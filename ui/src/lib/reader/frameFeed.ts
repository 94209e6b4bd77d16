// A long mail goes into its frame a piece at a time. Written into the frame document at once, the
// browser works out the style and layout of the whole mail in single steps of its own, which for a
// long newsletter hold the window for most of a second; fed in pieces, each step covers only what
// the last piece added, and what the user does in between is handled at once.
import { nextTask } from './nextTask';
import { sizeUpTo } from './treeSize';
import { bodyOf } from './documentParts';
import { CancelledError, parseInSlices, type Cancelled } from './slicedParse';

/** Content longer than this is fed in pieces; shorter content is written into the frame document. */
export const feedFrom = 100_000;

// A piece's time, adding its nodes and laying them out; the node count follows what it cost.
const pieceMs = 25;
const firstPieceNodes = 300;
const fewestNodes = 50;
const mostNodes = 20_000;

/**
 * The body the frame's own parser builds of `content`, in a document that shows nothing, loads
 * nothing and runs nothing, parsed a slice per task.
 */
export async function parsedBody(content: string, cancelled: Cancelled): Promise<HTMLElement> {
  const doc = await parseInSlices(`<!doctype html><html><head></head><body>${content}</body></html>`, cancelled);
  const body = bodyOf(doc);
  if (!body) throw new Error('no body');
  return body;
}

/**
 * Writes a long mail's first part into the empty body of its loaded frame document, parsed by the
 * frame's own parser (no script runs there, and its policy governs what the content may load).
 */
export function writeFirstPart(body: HTMLElement, content: string) {
  body.innerHTML = content;
}

// Elements laid out in the line of text around them (unless a style says otherwise).
const inlineTags = new Set([
  'a', 'abbr', 'b', 'bdi', 'bdo', 'big', 'br', 'cite', 'code', 'data', 'del', 'dfn', 'em', 'font', 'i', 'img', 'ins',
  'kbd', 'mark', 'q', 's', 'samp', 'small', 'span', 'strike', 'strong', 'sub', 'sup', 'time', 'tt', 'u', 'var', 'wbr',
]);
// An inline subtree up to this size goes with the text around it.
const smallInline = 64;
// Most nodes of one run of text and inline elements taken in one piece.
const runNodes = 500;
// A text longer than this goes in a part at a time. Each part lays the paragraph out again, so a
// text past `wholeTextChars` goes in at once: in parts it would hold the window longer, not less.
const textChars = 10_000;
const wholeTextChars = 300_000;

/** Where a part of `text` from `at` ends: about `textChars` on, never between the halves of a pair. */
function partEnd(text: string, at: number): number {
  let end = Math.min(text.length, at + textChars);
  const unit = text.charCodeAt(end);
  if (end < text.length && unit >= 0xdc00 && unit <= 0xdfff) end--;
  return end;
}

function isLongText(node: Node): boolean {
  if (node.nodeType !== Node.TEXT_NODE) return false;
  const length = (node as Text).length;
  return length > textChars && length <= wholeTextChars;
}

/** `sizeUpTo`, except that a subtree holding a long text never fits: the text goes in apart. */
function feedSize(root: Node, cap: number): number {
  const size = sizeUpTo(root, cap);
  if (size > cap) return size;
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.currentNode.nodeType === Node.TEXT_NODE ? walker.currentNode : walker.nextNode(); t; t = walker.nextNode())
    if (isLongText(t)) return cap + 1;
  return size;
}

/** Whether `node` is a small part of a line of text: text itself, or a small inline element. */
function inLine(node: Node): boolean {
  if (node.nodeType === Node.TEXT_NODE) return true;
  if (node.nodeType !== Node.ELEMENT_NODE || !inlineTags.has((node as Element).localName)) return false;
  return feedSize(node, smallInline) <= smallInline;
}

export type FeedSteps = {
  /** Sees every node put into the target (`whole`: with its subtree), as it is put there. */
  added: (node: Node, whole: boolean) => void;
  /** Runs after each piece is laid out, in a task of its own. */
  laidOut?: () => void;
  /** Nodes in every piece, whatever it costs (the pieces are otherwise sized by their cost). */
  pieceNodes?: number;
  /**
   * What the target already shows, as the frame's parser built it from the same markup: the
   * first part of the mail, shown before the whole was ready. Feeding goes on after it; when it
   * is not the start of `source` after all, the target is emptied and filled anew.
   */
  shown?: HTMLElement;
};

/** Where feeding starts: the open elements (source and copy), the next ones, a text going in. */
type FeedState = {
  open: [Node, Node][];
  from: Node;
  into: Node;
  text: { copy: Text; data: string; at: number } | null;
};

// The frame's nodes belong to the frame's window: its classes are not the page's, so nodes are
// told apart by their type.
const isText = (node: Node): node is Text => node.nodeType === Node.TEXT_NODE;
const isElement = (node: Node): node is Element => node.nodeType === Node.ELEMENT_NODE;

/** Whether two elements are alike apart from their children. */
function sameElement(a: Node, b: Node): boolean {
  return isElement(a) && isElement(b) && a.cloneNode(false).isEqualNode(b.cloneNode(false));
}

/**
 * Where feeding `source` into `target` goes on from when `target` already holds what `shown` holds
 * (node for node, though their attributes may have been changed since), or null when `shown` is
 * not the start of `source`. The start is what a parse of a first part of the markup builds: every
 * node whole except the last at each depth, which may have lost its end (an element its last
 * children, a text its last characters). The nodes `target` already holds are taken out of `source`.
 */
function resumeAfter(shown: Node, source: Node, target: Node): FeedState | null {
  // Looked at before anything is taken out, so a mismatch leaves `source` whole.
  type Level = { from: Node; into: Node; whole: number };
  const levels: Level[] = [];
  let text: FeedState['text'] = null;
  let s: Node = shown;
  let from: Node = source;
  let into: Node = target;
  for (;;) {
    const count = s.childNodes.length;
    if (into.childNodes.length !== count || from.childNodes.length < count) return null;
    for (let i = 0; i < count - 1; i++) if (!s.childNodes[i].isEqualNode(from.childNodes[i])) return null;
    if (count === 0) {
      levels.push({ from, into, whole: 0 });
      break;
    }
    const [last, fromLast, intoLast] = [s.childNodes[count - 1], from.childNodes[count - 1], into.childNodes[count - 1]];
    if (last.isEqualNode(fromLast)) {
      levels.push({ from, into, whole: count });
      break;
    }
    if (isText(last) && isText(fromLast) && isText(intoLast) && fromLast.data.startsWith(last.data)) {
      levels.push({ from, into, whole: count - 1 });
      text = { copy: intoLast, data: fromLast.data, at: last.data.length };
      fromLast.remove();
      break;
    }
    if (!sameElement(last, fromLast) || !isElement(intoLast) || intoLast.localName !== (last as Element).localName) return null;
    levels.push({ from, into, whole: count - 1 });
    [s, from, into] = [last, fromLast, intoLast];
  }
  for (const level of levels) for (let i = 0; i < level.whole; i++) level.from.firstChild!.remove();
  const deepest = levels.pop()!;
  return { open: levels.map((l) => [l.from, l.into] as [Node, Node]), from: deepest.from, into: deepest.into, text };
}

/**
 * Moves the children of `source` into `target` in document order, a piece per task, until
 * `target` holds what `source` held (the same tree, node for node). A subtree that fits in a piece
 * is moved whole; a larger element is copied without its children, which follow into the copy.
 * Throws `CancelledError` once `cancelled()` says so.
 */
export async function feedInto(source: HTMLElement, target: HTMLElement, steps: FeedSteps, cancelled: Cancelled): Promise<void> {
  const { added, laidOut, pieceNodes, shown } = steps;
  const pause = async () => {
    await nextTask();
    if (cancelled()) throw new CancelledError();
  };
  const doc = target.ownerDocument;
  let start: FeedState | null = shown ? resumeAfter(shown, source, target) : null;
  if (!start) {
    // A first part shown that the whole does not begin with gives way to the whole.
    if (shown) target.replaceChildren();
    start = { open: [], from: source, into: target, text: null };
  }
  // Elements copied so far whose children are still coming: their source and their copy.
  const open = start.open;
  let from = start.from;
  let into = start.into;
  let nodes = pieceNodes ?? firstPieceNodes;
  // A long text still going in: its copy in the target, its whole text and how far it has gone.
  let text = start.text;
  for (;;) {
    const start = performance.now();
    let left = nodes;
    while (left > 0) {
      if (text) {
        // The browser lays out the text added to a paragraph, keeping the lines before; the whole
        // of a long paragraph at once is one step of seconds.
        const end = partEnd(text.data, text.at);
        text.copy.appendData(text.data.slice(text.at, end));
        text.at = end;
        if (end === text.data.length) text = null;
        left = 0;
        continue;
      }
      const node = from.firstChild;
      if (!node) {
        const done = open.pop();
        if (!done) return;
        // Emptied: its copy holds its children now.
        (from as ChildNode).remove();
        [from, into] = done;
        continue;
      }
      if (isLongText(node)) {
        const data = (node as Text).data;
        const end = partEnd(data, 0);
        const copy = doc.createTextNode(data.slice(0, end));
        (node as Text).remove();
        into.appendChild(copy);
        added(copy, true);
        text = { copy, data, at: end };
        left = 0;
        continue;
      }
      if (inLine(node)) {
        // A run of text and small inline elements goes in together; a long one (a paragraph of
        // thousands of links) in parts of `runNodes`, each a piece of its own: the browser
        // keeps the shaped text of what is already there, so a part costs little more than its
        // own lines, where the whole run at once styles and lays out thousands of elements in one
        // step.
        const run = doc.createDocumentFragment();
        let size = 0;
        let next: Node | null = node;
        while (next && inLine(next) && size < runNodes && (next === node || !isLongText(next))) {
          const after: Node | null = next.nextSibling;
          run.appendChild(next);
          size += feedSize(next, smallInline);
          next = after;
        }
        const nodesOfRun = [...run.childNodes];
        into.appendChild(run);
        for (const n of nodesOfRun) added(n, true);
        // The rest of a long run follows in the next piece.
        left = next && inLine(next) && !isLongText(next) ? 0 : left - size;
        continue;
      }
      const size = feedSize(node, left);
      if (size <= left || !node.firstChild) {
        into.appendChild(node);
        added(node, true);
        left -= size;
      } else {
        const copy = doc.importNode(node, false);
        into.appendChild(copy);
        added(copy, false);
        open.push([from, into]);
        from = node;
        into = copy;
        left--;
      }
    }
    // Laid out here, in the piece's own task, where its cost is seen and the next piece is sized
    // to the budget. Left to itself the browser lays a piece out in a step of its own between the
    // feed's tasks (WebKit runs a layout task right after): sized by adding the nodes alone, a small
    // part of their cost, pieces doubled to thousands of nodes whose layout held the window for a
    // tenth of a second and more.
    void target.offsetHeight;
    const took = Math.max(1, performance.now() - start);
    if (pieceNodes === undefined) nodes = Math.round(Math.min(mostNodes, Math.max(fewestNodes, nodes * Math.min(2, pieceMs / took))));
    await pause();
    if (laidOut) {
      laidOut();
      await pause();
    }
  }
}
