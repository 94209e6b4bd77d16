import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { middleShortened, safeFileName } from './fileNames';

// The engine saves under the name its own rule gives for the same table: shown is saved.
const sharedTable = new URL('../../../../engine/core/attachments/tests/safe_names.json', import.meta.url);
const cases = JSON.parse(readFileSync(sharedTable, 'utf8')) as { case: string; name: string; saved: string }[];

describe('the name shown is the name saved', () => {
  test.each(cases.map((c) => [c.case, c.name, c.saved]))('%s', (_, name, saved) => expect(safeFileName(name)).toBe(saved));
});

describe('a name too long for its button', () => {
  const table: [string, string, number, string][] = [
    ['a name that fits is whole', 'invoice.pdf', 32, 'invoice.pdf'],
    ['a name of exactly the room is whole', 'a'.repeat(28) + '.pdf', 32, 'a'.repeat(28) + '.pdf'],
    ['the middle goes, the extension stays', 'invoice-for-the-second-quarter-of-the-year.pdf.sh', 32, 'invoice-for-the-secon…ear.pdf.sh'],
    ['a long extension keeps its end', 'report.' + 'x'.repeat(40), 20, 'r…' + 'x'.repeat(18)],
    ['no extension keeps the last third', 'a'.repeat(20) + 'bcdefghij', 12, 'aaaaaaa…ghij'],
    ['characters beyond the basic plane count once', '\u{1F4CE}'.repeat(40) + '.sh', 10, '\u{1F4CE}'.repeat(2) + '…' + '\u{1F4CE}'.repeat(4) + '.sh'],
  ];
  test.each(table)('%s', (_, name, most, shown) => {
    const got = middleShortened(name, most);
    expect(got).toBe(shown);
    expect([...got].length).toBeLessThanOrEqual(most);
  });
});
