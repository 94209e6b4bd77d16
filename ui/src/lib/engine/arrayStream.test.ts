// The streamed list's cutter: whatever way the answer is split into pieces, the elements come out
// whole and in order, and anything but one complete array is an error, never a shorter list.
import { describe, expect, test } from 'vitest';
import { ArrayCutter, ArrayStreamError } from './arrayStream';

const bytes = (s: string) => new TextEncoder().encode(s);

/** Feeds `pieces` and answers every element handed out, or the error. */
function run(pieces: Uint8Array[]): unknown[] | ArrayStreamError {
  const cutter = new ArrayCutter();
  const got: unknown[] = [];
  try {
    for (const p of pieces) got.push(...cutter.push(p));
    cutter.end();
    return got;
  } catch (e) {
    if (e instanceof ArrayStreamError) return e;
    throw e;
  }
}

/** Every way of cutting `text` into two and into three pieces. */
function splits(text: string): Uint8Array[][] {
  const b = bytes(text);
  const out: Uint8Array[][] = [[b]];
  for (let i = 0; i <= b.length; i++) {
    out.push([b.subarray(0, i), b.subarray(i)]);
    for (let j = i; j <= b.length; j += 3) out.push([b.subarray(0, i), b.subarray(i, j), b.subarray(j)]);
  }
  return out;
}

const whole: [string, string][] = [
  ['empty array', ' [ ] '],
  ['objects', '[{"id":"a","n":1},{"id":"b","n":2}]'],
  ['brackets, braces and commas inside strings', '[{"s":"],[{,}"},{"t":"[[[ {{ ,"}]'],
  ['escaped quotes and backslashes', String.raw`[{"s":"a\"],b"},{"s":"\\"},{"s":"\\\"]"},"\\\\"]`],
  ['unicode escapes', String.raw`["\u005d\u0022", "\ud83d\ude00"]`],
  ['multi-byte UTF-8', '[{"name":"Zoë Ødegård"},{"s":"日本語 ✉️ 😀"},"é"]'],
  ['nested arrays and scalars', '[[1,[2,[3]]],{"a":{"b":[{}]}},true,null,-1.5e3,"x"]\n'],
  ['whitespace between everything', '\n[\n  {"a" : [ 1 , 2 ] } ,\r\n\t"b"\n]\n'],
];

describe('a whole array comes out element by element, however it is cut', () => {
  test.each(whole)('%s', (_, text) => {
    const expected = JSON.parse(text);
    for (const pieces of splits(text)) expect(run(pieces)).toEqual(expected);
  });

  test('elements come out as soon as they are complete', () => {
    const cutter = new ArrayCutter();
    expect(cutter.push(bytes('[{"a":1},{"b":'))).toEqual([{ a: 1 }]);
    expect(cutter.push(bytes('"],"}'))).toEqual([]);
    expect(cutter.push(bytes(',3'))).toEqual([{ b: '],' }]);
    expect(cutter.push(bytes(']'))).toEqual([3]);
    expect(() => cutter.end()).not.toThrow();
  });

  test('a byte at a time through a long list', () => {
    const list = Array.from({ length: 300 }, (_, i) => ({ id: `t${i}`, s: `"${'ö'.repeat(i % 7)}\\`, n: [i, { i }] }));
    const b = bytes(JSON.stringify(list));
    const cutter = new ArrayCutter();
    const got: unknown[] = [];
    for (let i = 0; i < b.length; i++) got.push(...cutter.push(b.subarray(i, i + 1)));
    cutter.end();
    expect(got).toEqual(list);
  });
});

const broken: [string, string][] = [
  ['nothing at all', ''],
  ['only whitespace', '  \n'],
  ['not an array', '{"a":1}'],
  ['cut inside an element', '[{"a":1},{"b":'],
  ['cut inside a string', '[{"a":"x,y]'],
  ['cut after a comma', '[{"a":1},'],
  ['cut before the closing bracket', '[{"a":1}'],
  ['trailing comma', '[1,2,]'],
  ['leading comma', '[,1]'],
  ['two commas', '[1,,2]'],
  ['missing comma', '[{"a":1} {"b":2}]'],
  ['malformed element', '[{"a":1},{"b":}]'],
  ['mismatched brackets', '[{"a":[1}],2]'],
  ['closed by a brace', '[1}'],
  ['something after the array', '[1] 2'],
  ['a second array', '[1][2]'],
];

describe('anything but one complete array is an error', () => {
  test.each(broken)('%s', (_, text) => {
    for (const pieces of splits(text)) expect(run(pieces)).toBeInstanceOf(ArrayStreamError);
  });

  test('bytes that are not UTF-8', () => {
    const b = new Uint8Array([0x5b, 0x22, 0x61, 0xff, 0x22, 0x5d]);
    for (let i = 0; i <= b.length; i++) expect(run([b.subarray(0, i), b.subarray(i)])).toBeInstanceOf(ArrayStreamError);
  });

  test('once failed, it stays failed', () => {
    const cutter = new ArrayCutter();
    expect(() => cutter.push(bytes('[1,,'))).toThrow(ArrayStreamError);
    expect(() => cutter.push(bytes('2]'))).toThrow(ArrayStreamError);
    expect(() => cutter.end()).toThrow(ArrayStreamError);
  });
});
