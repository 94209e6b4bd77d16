// A long text shown in blocks that the display engine may leave unlaid while they are off screen:
// breaking and shaping a hundred thousand characters at once holds the window for a third of a
// second on a computer without a graphics processor, the blocks on the first screen take a few ms.

/** About this many characters a block: some thirty lines of a reading column. */
export const textBlockChars = 2_000;
// Characters a line of the reading column holds, for a block's size before it is laid out.
const lineChars = 80;

export type TextBlock = { text: string; lines: number };

/**
 * `text` cut just after line breaks into blocks of about `size` characters, each with the lines it
 * is expected to take. Joined they give `text` back, and a block ending in its line break shows no
 * empty line for it, so the blocks show what the text shows. A line longer than `size` is never cut.
 */
export function textBlocks(text: string, size = textBlockChars): TextBlock[] {
  const blocks: TextBlock[] = [];
  let from = 0;
  while (from < text.length) {
    let to = text.length;
    if (text.length - from > size) {
      const before = text.lastIndexOf('\n', from + size - 1);
      const after = before >= from ? before : text.indexOf('\n', from + size);
      if (after >= 0) to = after + 1;
    }
    blocks.push({ text: text.slice(from, to), lines: linesOf(text, from, to) });
    from = to;
  }
  return blocks;
}

function linesOf(text: string, from: number, to: number): number {
  let lines = 0;
  let start = from;
  while (start < to) {
    const end = text.indexOf('\n', start);
    const stop = end < 0 || end >= to ? to : end;
    lines += Math.max(1, Math.ceil((stop - start) / lineChars));
    start = stop + 1;
  }
  return lines;
}
