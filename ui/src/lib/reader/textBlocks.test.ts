import { describe, expect, test } from 'vitest';
import { textBlocks } from './textBlocks';

describe('long text in blocks', () => {
  const line = (n: number, width = 9) => `${'x'.repeat(width)}\n`.repeat(n);
  // text, block size, the blocks' texts, their expected lines
  const cases: [string, string, number, string[], number[]][] = [
    ['short text: one block', 'one\ntwo', 100, ['one\ntwo'], [2]],
    ['empty text: no block', '', 100, [], []],
    ['cut just after the last break that fits', line(5), 25, [line(2), line(2), line(1)], [2, 2, 1]],
    ['a break right at the size ends the block', 'aaaa\nbbbb\n', 5, ['aaaa\n', 'bbbb\n'], [1, 1]],
    ['empty lines stay where they were', 'a\n\n\nb\n\nc', 3, ['a\n\n', '\nb\n', '\nc'], [2, 2, 2]],
    ['a line longer than a block is kept whole', `${'y'.repeat(30)}\nz`, 10, [`${'y'.repeat(30)}\n`, 'z'], [1, 1]],
    ['a text without breaks stays one block', 'w'.repeat(50), 10, ['w'.repeat(50)], [1]],
    ['long lines count as the lines they wrap to', `${'v'.repeat(200)}\n${'u'.repeat(10)}`, 1000, [`${'v'.repeat(200)}\n${'u'.repeat(10)}`], [4]],
  ];
  test.each(cases)('%s', (_name, text, size, texts, lines) => {
    const blocks = textBlocks(text, size);
    expect(blocks.map((b) => b.text)).toEqual(texts);
    expect(blocks.map((b) => b.lines)).toEqual(lines);
  });

  test('the blocks of a long mail give its text back, none much past the size', () => {
    const text = Array.from({ length: 3000 }, (_, i) => (i % 7 === 0 ? '' : `Line ${i} of the report, with words.`)).join('\n');
    const blocks = textBlocks(text);
    expect(blocks.map((b) => b.text).join('')).toBe(text);
    expect(blocks.length).toBeGreaterThan(10);
    for (const b of blocks.slice(0, -1)) {
      expect(b.text.endsWith('\n')).toBe(true);
      expect(b.text.length).toBeLessThanOrEqual(2_000);
    }
  });
});
