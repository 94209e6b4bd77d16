import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { asDocument, asNode, element, shadow, StandInDocument, useStandInDocument, type StandInNode } from '$lib/testing/documentStandIn';
import { adoptedInto, bodyOf, elementIn, firstChildOf, fragmentIn, headOf, nextOf, parentOf, rootOf, textIn } from './documentParts';

beforeEach(useStandInDocument);
afterEach(() => vi.unstubAllGlobals());

// A mail's named elements hide the document's own parts ("<form name=body>" is what `doc.body`
// gives); the accessors reach the parts themselves.
describe('the parts of a document whose named elements hide them', () => {
  const form = (doc: StandInDocument) => {
    const f = element('form');
    doc.body.append(element('p'), f, element('p', {}, 'after'));
    f.append(element('input'));
    return f;
  };
  /** Hides `target`'s `name` behind a named `tag` element; answers the part hidden. */
  const hidden = (target: object, name: string, tag: string) => {
    const part = Reflect.get(target, name);
    shadow(target, name, element(tag, { name }));
    return part;
  };
  // Each case hides a part and answers it with a way to reach it through the accessor.
  const cases: [string, (doc: StandInDocument) => [unknown, () => unknown]][] = [
    ['the body, behind <form name="body">', (doc) => [hidden(doc, 'body', 'form'), () => bodyOf(asDocument(doc))]],
    ['the root, behind <img name="documentElement">', (doc) => [hidden(doc, 'documentElement', 'img'), () => rootOf(asDocument(doc))]],
    ['the head, behind <img name="head">', (doc) => [hidden(doc, 'head', 'img'), () => headOf(asDocument(doc))]],
    ['a form\'s parent, behind <input name="parentNode">', (doc) => {
      const f = form(doc);
      return [hidden(f, 'parentNode', 'input'), () => parentOf(asNode(f))];
    }],
    ['a form\'s first child, behind <input name="firstChild">', (doc) => {
      const f = form(doc);
      return [hidden(f, 'firstChild', 'input'), () => firstChildOf(asNode(f))];
    }],
    ['a form\'s next sibling, behind <input name="nextSibling">', (doc) => {
      const f = form(doc);
      return [hidden(f, 'nextSibling', 'input'), () => nextOf(asNode(f))];
    }],
  ];
  test.each(cases)('%s', (_, hide) => {
    const [part, reach] = hide(new StandInDocument());
    expect(part).toBeTruthy();
    expect(reach()).toBe(part);
  });

  test('new nodes come from the document itself, behind <img name="createElement"> and the like', () => {
    const doc = new StandInDocument();
    for (const name of ['createElement', 'createTextNode', 'createDocumentFragment', 'adoptNode']) shadow(doc, name, element('img'));
    const d = asDocument(doc);
    expect((elementIn(d, 'P') as unknown as StandInNode).localName).toBe('p');
    expect(textIn(d, 'words').nodeValue).toBe('words');
    expect(fragmentIn(d).nodeType).toBe(11);
    const p = element('p');
    expect(adoptedInto(d, asNode(p))).toBe(p);
  });
});
