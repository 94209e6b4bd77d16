import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { asDocument, comment, documentWith, element, shadow, useStandInDocument, type StandInDocument } from '$lib/testing/documentStandIn';
import { nothingToShowText, shownInstead, shownNothingNote, showsNothing } from './shownNothing';

beforeEach(useStandInDocument);
afterEach(() => vi.unstubAllGlobals());

// What is left of a mail once it is sanitised: a drawing, a formula, a frame set's text or a head
// leave an empty body; what stays shows something only as text or as a picture.
describe('a sanitised mail that shows nothing', () => {
  const cases: [string, () => StandInDocument, boolean][] = [
    ['an empty body (a drawing, a formula, a frame set or a head, sanitised)', () => documentWith(), true],
    ['blanks, line breaks and no-break spaces', () => documentWith(' \n\t', element('p', {}, '\u00a0 ')), true],
    ['zero-width spaces, joiners and direction controls', () => documentWith(element('div', {}, '\u200B\u200D\u2060\u202E\u2066\u00AD')), true],
    ['a comment', () => documentWith(comment('Drawn words')), true],
    ['style rules in the body', () => documentWith(element('style', {}, 'p { color: red }')), true],
    ['empty cells, rules and breaks', () => documentWith(element('table', {}, element('tr', {}, element('td', { bgcolor: '#eee' }))), element('hr'), element('br')), true],
    ['a word deep inside', () => documentWith(element('div', {}, element('table', {}, element('tr', {}, element('td', {}, element('b', {}, 'Hi')))))), false],
    ['a word after an empty block', () => documentWith(element('div', {}, element('p')), element('span', {}, ' . ')), false],
    ['text after a style element', () => documentWith(element('style', {}, 'p {}'), 'Words'), false],
    ['a picture alone', () => documentWith(element('p', {}, element('img', { src: 'cid:logo' }))), false],
    ['a cell with a background picture', () => documentWith(element('table', {}, element('tr', {}, element('td', { background: 'https://x.example/b.png' })))), false],
    ['a block with a picture in its style', () => documentWith(element('div', { style: 'background-image: URL(data:image/png;base64,AA)' })), false],
  ];
  test.each(cases)('%s → %s', (_, doc, nothing) => expect(showsNothing(asDocument(doc()))).toBe(nothing));

  test("the mail's text is shown instead, with a note; without text, a sentence says so", () => {
    expect(shownInstead('Drawn words')).toEqual({ plain: 'Drawn words', note: shownNothingNote });
    expect(shownInstead(' \n ')).toEqual({ plain: '', note: nothingToShowText });
    expect(nothingToShowText).toBe('This message has nothing that can be shown here.');
  });

  test('a sanitised body behind a named element is still looked through', () => {
    const doc = documentWith(element('p', {}, 'Words'));
    shadow(doc, 'body', element('form'));
    expect(showsNothing(asDocument(doc))).toBe(false);
  });
});
