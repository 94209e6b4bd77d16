// A long mail goes into its frame a piece at a time. Written into the frame document at once, the
// browser works out the style and layout of the whole mail in single steps of its own, which for a
// long newsletter hold the window for most of a second; fed in pieces, each step covers only what
// the last piece added, and what the user does in between is handled at once.
import { nextTask } from './nextTask';
import { sizeUpTo } from './treeSize';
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
  if (!doc.body) throw new Error('no body');
  return doc.body;
}

// Elements laid out in the line of text around them (unless a style says otherwise).
const inlineTags = new Set([
  'a', 'abbr', 'b', 'bdi', 'bdo', 'big', 'br', 'cite', 'code', 'data', 'del', 'dfn', 'em', 'font', 'i', 'img', 'ins',
  'kbd', 'mark', 'q', 's', 'samp', 'small', 'span', 'strike', 'strong', 'sub', 'sup', 'time', 'tt', 'u', 'var', 'wbr',
]);
// An inline subtree up to this size goes with the text around it.
const smallInline = 64;
// A run of text and inline elements this long is taken into the frame's document apart.
const longRun = 2_000;

/** Whether `node` is a small part of a line of text: text itself, or a small inline element. */
function inLine(node: Node): boolean {
  if (node.nodeType === Node.TEXT_NODE) return true;
  if (node.nodeType !== Node.ELEMENT_NODE || !inlineTags.has((node as Element).localName)) return false;
  return sizeUpTo(node, smallInline) <= smallInline;
}

export type FeedSteps = {
  /** Sees every node put into the target (`whole`: with its subtree), as it is put there. */
  added: (node: Node, whole: boolean) => void;
  /** Runs after each piece is laid out, in a task of its own. */
  laidOut?: () => void;
  /** Nodes in every piece, whatever it costs (the pieces are otherwise sized by their cost). */
  pieceNodes?: number;
};

/**
 * Moves the children of `source` into `target` in document order, a piece per task, until
 * `target` holds what `source` held (the same tree, node for node). A subtree that fits in a piece
 * is moved whole; a larger element is copied without its children, which follow into the copy.
 * Throws `CancelledError` once `cancelled()` says so.
 */
export async function feedInto(source: HTMLElement, target: HTMLElement, steps: FeedSteps, cancelled: Cancelled): Promise<void> {
  const { added, laidOut, pieceNodes } = steps;
  const pause = async () => {
    await nextTask();
    if (cancelled()) throw new CancelledError();
  };
  const doc = target.ownerDocument;
  // Elements copied so far whose children are still coming: their source and their copy.
  const open: [Node, Node][] = [];
  let from: Node = source;
  let into: Node = target;
  let nodes = pieceNodes ?? firstPieceNodes;
  for (;;) {
    let start = performance.now();
    let left = nodes;
    while (left > 0) {
      const node = from.firstChild;
      if (!node) {
        const done = open.pop();
        if (!done) return;
        // Emptied: its copy holds its children now.
        (from as ChildNode).remove();
        [from, into] = done;
        continue;
      }
      if (inLine(node)) {
        // A paragraph is laid out whole whenever anything is added to it: its text goes in at once.
        const run = doc.createDocumentFragment();
        let size = 0;
        for (let next: Node | null = node; next && inLine(next); ) {
          const after: Node | null = next.nextSibling;
          run.appendChild(next);
          size += sizeUpTo(next, smallInline);
          next = after;
        }
        // Taking a long paragraph over into the frame's document costs about as much as styling
        // it: that is done in a task of its own.
        if (size > longRun) {
          await pause();
          start = performance.now();
        }
        const nodesOfRun = [...run.childNodes];
        into.appendChild(run);
        for (const n of nodesOfRun) added(n, true);
        left -= size;
        continue;
      }
      const size = sizeUpTo(node, left);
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
    // Styled and then laid out here, a task each, where their cost is known: the next piece is
    // sized to the budget.
    const view = doc.defaultView;
    if (view) {
      void view.getComputedStyle(target).display;
      const styled = performance.now() - start;
      await pause();
      start = performance.now() - styled;
    }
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
