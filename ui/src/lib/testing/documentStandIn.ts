// For tests outside a browser: a parsed document's nodes, with the accessors the reader uses on
// their prototypes as the DOM has them. A mail's named elements become own properties of the
// document (and a form's named fields of the form) that hide those accessors; `shadow` does the
// same here, which the browser the tests run in never does to a parsed mail.
import { vi } from 'vitest';

export class StandInNode {
  readonly nodeType: number;
  readonly localName: string;
  nodeValue: string | null;
  #parent: StandInNode | null = null;
  #children: StandInNode[] = [];
  #attributes = new Map<string, string>();

  constructor(nodeType: number, localName = '', nodeValue: string | null = null) {
    this.nodeType = nodeType;
    this.localName = localName;
    this.nodeValue = nodeValue;
  }

  get parentNode(): StandInNode | null {
    return this.#parent;
  }

  get firstChild(): StandInNode | null {
    return this.#children[0] ?? null;
  }

  get nextSibling(): StandInNode | null {
    const siblings = this.#parent ? this.#parent.#children : [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }

  hasAttribute(name: string): boolean {
    return this.#attributes.has(name);
  }

  getAttribute(name: string): string | null {
    return this.#attributes.get(name) ?? null;
  }

  setAttribute(name: string, value: string) {
    this.#attributes.set(name, value);
  }

  append(...children: StandInNode[]): this {
    for (const child of children) {
      const was = child.#parent;
      if (was) was.#children.splice(was.#children.indexOf(child), 1);
      child.#parent = this;
      this.#children.push(child);
    }
    return this;
  }
}

export class StandInDocument extends StandInNode {
  readonly #root = new StandInNode(1, 'html');
  readonly #head = new StandInNode(1, 'head');
  readonly #body = new StandInNode(1, 'body');

  constructor() {
    super(9);
    this.append(this.#root.append(this.#head, this.#body));
  }

  get documentElement(): StandInNode {
    return this.#root;
  }

  get head(): StandInNode {
    return this.#head;
  }

  get body(): StandInNode {
    return this.#body;
  }

  createElement(tag: string): StandInNode {
    return new StandInNode(1, tag.toLowerCase());
  }

  createTextNode(text: string): StandInNode {
    return new StandInNode(3, '', text);
  }

  createDocumentFragment(): StandInNode {
    return new StandInNode(11);
  }

  adoptNode<T extends StandInNode>(node: T): T {
    return node;
  }
}

/** Puts the stand-in's classes where the reader's code finds the DOM's own prototypes. */
export function useStandInDocument() {
  vi.stubGlobal('Node', StandInNode);
  vi.stubGlobal('Document', StandInDocument);
}

/** An element with attributes and children. */
export function element(tag: string, attributes: Record<string, string> = {}, ...children: (StandInNode | string)[]): StandInNode {
  const el = new StandInNode(1, tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
  return el.append(...children.map((c) => (typeof c === 'string' ? new StandInNode(3, '', c) : c)));
}

/** A comment. */
export const comment = (text: string) => new StandInNode(8, '', text);

/** A document whose body holds `children`. */
export function documentWith(...children: (StandInNode | string)[]): StandInDocument {
  const doc = new StandInDocument();
  doc.body.append(...children.map((c) => (typeof c === 'string' ? new StandInNode(3, '', c) : c)));
  return doc;
}

/** Hides `target`'s own `name` behind `value`, as a named element of a mail does. */
export function shadow(target: object, name: string, value: unknown) {
  Object.defineProperty(target, name, { value, configurable: true, enumerable: true });
}

/** The stand-in as the reader's code takes it. */
export const asDocument = (doc: StandInDocument) => doc as unknown as Document;
export const asNode = (node: StandInNode) => node as unknown as Node;
