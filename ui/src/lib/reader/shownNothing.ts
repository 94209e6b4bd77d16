// A mail whose formatting, once cleaned, shows nothing: an HTML part that is only a drawing, a
// formula, a frame set or a head is left empty by the sanitiser, and an empty frame would give
// the reader no word of why. Such a mail is shown by its text instead.
import { bodyOf, firstChildOf, nextOf, parentOf } from './documentParts';

/** Said above the text of a mail whose formatting shows nothing. */
export const shownNothingNote = "Nothing in this message's formatting can be shown here, so its plain text is shown instead.";

/** Said for a mail whose formatting shows nothing and that has no text either. */
export const nothingToShowText = 'This message has nothing that can be shown here.';

/** What is shown of a mail whose formatting shows nothing: its text with a note, else a sentence. */
export function shownInstead(text: string): { plain: string; note: string } {
  return text.trim() ? { plain: text, note: shownNothingNote } : { plain: '', note: nothingToShowText };
}

const elementNode = 1;
const textNode = 3;

// A character that draws something: not white space, and not a format character (zero-width
// spaces and joiners, direction controls, the soft hyphen).
const drawnCharacter = /[^\s\p{Cf}]/u;

// Elements whose content is never laid out on the page.
const neverShown = new Set(['style', 'template']);

/** Whether the element is a picture, or paints one behind its content. */
function isPicture(el: Element): boolean {
  return el.localName === 'img' || el.hasAttribute('background') || /url\(/i.test(el.getAttribute('style') ?? '');
}

/**
 * Whether the sanitised document's body shows neither text nor a picture. Read from the tree
 * alone, stopping at the first thing shown: style rules that hide or add content are not weighed.
 */
export function showsNothing(doc: Document): boolean {
  const body = bodyOf(doc);
  if (!body) return true;
  let node: Node | null = firstChildOf(body);
  while (node) {
    let inside: Node | null = null;
    if (node.nodeType === textNode) {
      if (drawnCharacter.test(node.nodeValue ?? '')) return false;
    } else if (node.nodeType === elementNode) {
      const el = node as Element;
      if (isPicture(el)) return false;
      if (!neverShown.has(el.localName)) inside = firstChildOf(el);
    }
    if (inside) {
      node = inside;
      continue;
    }
    // On to the next node in document order: this one's sibling, or an ancestor's.
    while (node && node !== body && !nextOf(node)) node = parentOf(node);
    node = node && node !== body ? nextOf(node) : null;
  }
  return true;
}
