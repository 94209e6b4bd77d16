// The sanitiser's whole-document pass, done a slice at a time so a long mail never holds the page.
//
// The sanitiser decides about each node on its own (its name, attributes and, for a few kinds,
// its text), walking parents before children. So the tree is cut into runs of small subtrees,
// each sanitised whole by one call; a plain container with a large subtree is sanitised alone,
// with its children set aside and a marker in their place, and the marker shows what became of
// it: kept (its children follow, sanitised in turn), removed with its content kept (they take its
// place), or removed with its content. Anything else stops the work: the caller sanitises the
// mail in one pass instead.

import DOMPurify, { type Config } from 'dompurify';
import { nextTask, sliceClock } from './nextTask';
import { sizeUpTo } from './treeSize';
import { adoptedInto, bodyOf, elementIn, fragmentIn, nextOf, parentOf, rootOf, textIn } from './documentParts';
import { CancelledError, parseInSlices, type Cancelled } from './slicedParse';

/** Nodes per sanitiser call: a few milliseconds of work. */
const defaultRunNodes = 300;

const marker = '\u2063slice\u2063';

// Containers the sanitiser keeps or drops by name and attributes alone, never by their content.
const containers = new Set([
  'html', 'head', 'body', 'div', 'span', 'p', 'table', 'tbody', 'thead', 'tfoot', 'tr', 'td', 'th', 'center',
  'font', 'a', 'b', 'i', 'u', 'strong', 'em', 'small', 'big', 'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'blockquote',
  'section', 'article', 'header', 'footer', 'main', 'nav', 'aside', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
]);
const documentParts = new Set(['HTML', 'HEAD', 'BODY']);
const htmlNamespace = 'http://www.w3.org/1999/xhtml';

class SliceMismatch extends Error {}

/**
 * Whether `node` may be sanitised apart from its children. The document's own three always are;
 * other containers only with an element child, as the sanitiser reads the text of an element
 * that has none.
 */
function separable(node: Node): node is Element {
  if (!(node instanceof Element) || node.namespaceURI !== htmlNamespace || !containers.has(node.localName)) return false;
  return ['html', 'head', 'body'].includes(node.localName) || node.firstElementChild !== null;
}

type Sanitise = (wrapper: HTMLElement) => HTMLElement;

/** A sanitiser for nodes (not text) under `config`, answering the sanitised copy of the wrapper. */
function nodeSanitiser(config: Config): Sanitise {
  const purifier = DOMPurify(window);
  purifier.setConfig({ ...config, WHOLE_DOCUMENT: true, RETURN_DOM: true, RETURN_DOM_FRAGMENT: false, IN_PLACE: false });
  return (wrapper) => {
    // An element first in the wrapper: one holding only text that looks like markup would be
    // taken for a parser trick and removed with everything in it.
    wrapper.prepend(elementIn(wrapper.ownerDocument, 'span'));
    const root = purifier.sanitize(wrapper) as unknown as HTMLElement;
    const copy = root.lastChild;
    if (!(copy instanceof HTMLElement) || copy.localName !== 'div' || copy.attributes.length) throw new SliceMismatch('wrapper');
    const first = copy.firstChild;
    if (!(first instanceof HTMLElement) || first.localName !== 'span' || first.attributes.length || first.firstChild) throw new SliceMismatch('wrapper');
    first.remove();
    return copy;
  };
}

/**
 * The document whose root's markup is what `DOMPurify.sanitize(html, config)` answers for a whole
 * document (`config.WHOLE_DOCUMENT`), sanitised a slice at a time. Throws `CancelledError` once
 * `cancelled()` says so, and an error when the slices would not add up to the one-pass answer.
 */
export async function sanitizeDocumentInSlices(
  html: string,
  config: Config,
  cancelled: Cancelled,
  runNodes = defaultRunNodes,
): Promise<Document> {
  // The mail is not sanitised yet: its document is reached only through accessors its elements
  // cannot hide (see documentParts.ts).
  const doc = await parseInSlices(html, cancelled);
  // As the sanitiser does: leading white space is kept as the body's first text.
  const leading = /^[\r\n\t ]+/.exec(html)?.[0];
  const body = bodyOf(doc);
  if (leading && body) body.insertBefore(textIn(doc, leading), body.firstChild);
  const root = rootOf(doc);
  if (!root) throw new SliceMismatch('no document');
  const sanitise = nodeSanitiser(config);
  const clock = sliceClock();
  const pause = async () => {
    if (!clock.due()) return;
    await nextTask();
    if (cancelled()) throw new CancelledError();
    clock.restart();
  };

  // Runs of siblings still to sanitise, parents always before their children.
  const pending: Node[][] = [[root]];

  const sanitiseRun = (run: Node[]) => {
    const parent = parentOf(run[0])!;
    const next = nextOf(run[run.length - 1]);
    const wrapper = elementIn(doc, 'div');
    wrapper.append(...run);
    const clean = adoptedInto(doc, sanitise(wrapper));
    const fragment = fragmentIn(doc);
    fragment.append(...clean.childNodes);
    parent.insertBefore(fragment, next);
  };

  const sanitiseAlone = (element: Element) => {
    const parent = parentOf(element)!;
    const next = nextOf(element);
    const children = [...element.childNodes];
    element.replaceChildren(textIn(doc, marker));
    const wrapper = elementIn(doc, 'div');
    wrapper.append(element);
    const clean = sanitise(wrapper);
    const only = clean.childNodes.length === 1 ? clean.firstChild! : null;
    if (clean.childNodes.length === 0) return; // removed with its content
    if (only instanceof Text && only.data === marker && !(parent instanceof Document)) {
      // Removed, its content kept in its place.
      for (const child of children) parent.insertBefore(child, next);
      if (children.length) pending.push(children);
      return;
    }
    if (!(only instanceof Element) || only.localName !== element.localName || only.childNodes.length !== 1) throw new SliceMismatch(element.localName);
    const text = only.firstChild;
    if (!(text instanceof Text) || text.data !== marker) throw new SliceMismatch(element.localName);
    const kept = adoptedInto(doc, only);
    kept.replaceChildren(...children);
    parent.insertBefore(kept, next);
    if (children.length) pending.push(children);
  };

  while (pending.length) {
    const siblings = pending.pop()!;
    let run: Node[] = [];
    let runSize = 0;
    for (const node of siblings) {
      const size = sizeUpTo(node, runNodes);
      // The document's own three are always sanitised alone: the sanitiser treats the body by
      // where it stands.
      if ((size > runNodes || documentParts.has(node.nodeName)) && separable(node)) {
        if (run.length) sanitiseRun(run);
        run = [];
        runSize = 0;
        sanitiseAlone(node);
        await pause();
        continue;
      }
      if (run.length && runSize + size > runNodes) {
        sanitiseRun(run);
        run = [];
        runSize = 0;
        await pause();
      }
      run.push(node);
      runSize += size;
    }
    if (run.length) sanitiseRun(run);
    await pause();
  }
  return doc;
}
