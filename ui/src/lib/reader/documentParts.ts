// A parsed mail's document and nodes, reached only through the DOM's own accessors. The mail's
// named elements become properties of its document that hide the built-in ones (an
// `<img name="body">` is what `doc.body` gives, and a `<form name="documentElement">` what
// `doc.documentElement` gives), and a form's named fields do the same to the form. The accessors
// on the prototypes are the browser's own, which no element of the mail can replace.

type Getter<T> = (this: object) => T;

function getter<T>(proto: object, name: string): Getter<T> {
  const get = Object.getOwnPropertyDescriptor(proto, name)?.get;
  if (!get) throw new Error(`no ${name} accessor`);
  return get as Getter<T>;
}

/** The document's root element. */
export const rootOf = (doc: Document) => getter<HTMLElement | null>(Document.prototype, 'documentElement').call(doc);
/** The document's body element. */
export const bodyOf = (doc: Document) => getter<HTMLElement | null>(Document.prototype, 'body').call(doc);
/** The document's head element. */
export const headOf = (doc: Document) => getter<HTMLHeadElement | null>(Document.prototype, 'head').call(doc);
/** A node's parent. */
export const parentOf = (node: Node) => getter<(Node & ParentNode) | null>(Node.prototype, 'parentNode').call(node);
/** A node's first child. */
export const firstChildOf = (node: Node) => getter<ChildNode | null>(Node.prototype, 'firstChild').call(node);
/** A node's next sibling. */
export const nextOf = (node: Node) => getter<ChildNode | null>(Node.prototype, 'nextSibling').call(node);

/** A new element of `doc`. */
export const elementIn = (doc: Document, tag: string) => Document.prototype.createElement.call(doc, tag);
/** A new text node of `doc`. */
export const textIn = (doc: Document, text: string) => Document.prototype.createTextNode.call(doc, text);
/** A new, empty fragment of `doc`. */
export const fragmentIn = (doc: Document) => Document.prototype.createDocumentFragment.call(doc);
/** `node`, taken into `doc`. */
export const adoptedInto = <T extends Node>(doc: Document, node: T) => Document.prototype.adoptNode.call(doc, node) as T;
