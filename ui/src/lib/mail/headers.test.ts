import { describe, expect, test } from 'vitest';
import { participantNames, previewText, recipientNames, senderAddress, senderName, shownText, subjectText } from './headers';

const a = (name: string, email: string) => ({ name, email });

describe('empty headers', () => {
  const cases: [string, () => string, string][] = [
    ['a sender with a name', () => senderName(a('Ann Lee', 'ann@x')), 'Ann Lee'],
    ['a sender with an address only', () => senderName(a('', 'ann@x')), 'ann@x'],
    ['no sender at all', () => senderName(a('', '')), '(no sender)'],
    ['a sender of white space', () => senderName(a(' ', ' ')), '(no sender)'],
    ['a missing sender', () => senderName(undefined), '(no sender)'],
    ['the address beside a sender\'s name', () => senderAddress(a('Ann Lee', 'ann@x')), 'ann@x'],
    ['no address beside a sender with an address only', () => senderAddress(a('', ' ann@x')), ''],
    ['no address beside a name that is the address', () => senderAddress(a('Ann@X', 'ann@x')), ''],
    ['participants, the empty one left out', () => participantNames([a('Ann', ''), a('', ''), a('', 'bo@x')]), 'Ann, bo@x'],
    ['no participants', () => participantNames([]), '(no sender)'],
    // Direction controls from a stranger never turn a name or subject around.
    ['a subject with a right-to-left override', () => subjectText('Photos \u202Egnp.exe'), 'Photos gnp.exe'],
    ['a sender with an isolate left open', () => senderName(a('\u2067Ann\u202B', 'ann@x')), 'Ann'],
    ['participants with embeddings', () => participantNames([a('A\u202Ana', 'a@x'), a('', '\u202Dbo@x\u202C')]), 'Ana, bo@x'],
    ['a sender that overrides its own name', () => senderName(a('Bank\u202E moc.evil \u202C', 's@x')), 'Bank moc.evil'],
    ['the address beside a name, with an override', () => senderAddress(a('Bank', 'bank@\u202Emoc.evil')), 'bank@moc.evil'],
    ['the address beside a name, with marks', () => senderAddress(a('Bank', '\u200Fbank\u061C@x\u200E')), 'bank@x'],
    ['a sender with an address only, with a mark', () => senderName(a('', '\u200Fs@x')), 's@x'],
    ['a subject with each direction mark', () => subjectText('[n2] \u200EInvoice\u200F \u061Cpdf'), '[n2] Invoice pdf'],
    ['a subject with every embedding, override and isolate', () => subjectText('a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069'), 'abcdefghi'],
    ['shown text keeps other invisible characters and letters', () => shownText('\u05D0\u0627 a\u200Bb'), '\u05D0\u0627 a\u200Bb'],
    // The text preview (a list row's second line, a notification's body) loses them too.
    ['a preview with an override and an open isolate', () => previewText(' Pay \u202Efdp.exe\u2067 today '), 'Pay fdp.exe today'],
    ['a preview with every mark', () => previewText('\u200Ea\u200Fb\u061Cc'), 'abc'],
    ['a preview of controls only', () => previewText('\u202A\u202C'), ''],
    ['a missing preview', () => previewText(undefined), ''],
    // A comma inside one name must not read as two people.
    ['a sender whose name holds a comma', () => participantNames([a('Roberts, Yara', 'y@x'), a('Kim', 'k@x')]), '"Roberts, Yara", Kim'],
    ['a sender whose name holds a comma, alone', () => participantNames([a('Roberts, Yara', 'y@x')]), '"Roberts, Yara"'],
    ['recipients whose names hold commas', () => recipientNames([a('Doe, Jo', 'j@x'), a('Lee, Al', 'l@x')]), '"Doe, Jo", "Lee, Al"'],
    ['only an empty participant', () => participantNames([a('', '')]), '(no sender)'],
    ['recipients, the empty one left out', () => recipientNames([a('', ''), a('Cy', 'c@x')]), 'Cy'],
    ['no recipients', () => recipientNames([]), ''],
    ['a subject', () => subjectText('Lunch'), 'Lunch'],
    ['an empty subject', () => subjectText(''), '(no subject)'],
    ['a subject of white space', () => subjectText('  '), '(no subject)'],
    ['a missing subject', () => subjectText(null), '(no subject)'],
  ];
  test.each(cases)('%s', (_, shown, expected) => expect(shown()).toBe(expected));
});
