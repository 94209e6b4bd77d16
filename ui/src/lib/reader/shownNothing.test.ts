import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { asDocument, comment, documentWith, element, shadow, useStandInDocument, type StandInDocument } from '$lib/testing/documentStandIn';
import { nothingToShowText, shownInstead, shownNothingNote, showsNothing } from './shownNothing';

beforeEach(useStandInDocument);
afterEach(() => vi.unstubAllGlobals());

// What is left of a mail once it is sanitised: a drawing, a formula, a frame set's text or a head
// leave an empty body; what stays shows something only as text or as a picture.
describe('a sanitised mail that shows nothing', () => {
  const cases: [string, boolean, () => StandInDocument][] = [
    ['an empty body (a drawing, a formula, a frame set or a head, sanitised)', true, () => documentWith()],
    ['blanks, line breaks and no-break spaces', true, () => documentWith(' \n\t', element('p', {}, '\u00a0 '))],
    ['zero-width spaces, joiners and direction controls', true, () => documentWith(element('div', {}, '\u200B\u200D\u2060\u202E\u2066\u00AD'))],
    ['a comment', true, () => documentWith(comment('Drawn words'))],
    ['style rules in the body', true, () => documentWith(element('style', {}, 'p { color: red }'))],
    ['empty cells, rules and breaks', true, () => documentWith(element('table', {}, element('tr', {}, element('td', { bgcolor: '#eee' }))), element('hr'), element('br'))],
    ['a word deep inside', false, () => documentWith(element('div', {}, element('table', {}, element('tr', {}, element('td', {}, element('b', {}, 'Hi'))))))],
    ['a word after an empty block', false, () => documentWith(element('div', {}, element('p')), element('span', {}, ' . '))],
    ['text after a style element', false, () => documentWith(element('style', {}, 'p {}'), 'Words')],
    ['a picture alone', false, () => documentWith(element('p', {}, element('img', { src: 'cid:logo' })))],
    ['a cell with a background picture', false, () => documentWith(element('table', {}, element('tr', {}, element('td', { background: 'https://x.example/b.png' }))))],
    ['a block with a picture in its style', false, () => documentWith(element('div', { style: 'background-image: URL(data:image/png;base64,AA)' }))],
  ];
  test.each(cases)('%s → %s', (_, nothing, doc) => expect(showsNothing(asDocument(doc()))).toBe(nothing));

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
