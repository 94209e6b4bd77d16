// Cuts a JSON array that arrives in pieces into its complete elements, so the start of a long list
// can be shown while the rest is still on its way. It reads bytes, not text: every byte that
// shapes the structure (quotes, backslashes, brackets, commas) is ASCII and never part of a
// multi-byte UTF-8 sequence, so a piece may end anywhere, even inside a character. Each run of
// complete elements is decoded and parsed in one step.

/** The answer is not one whole JSON array: malformed, or it ended before the array did. */
export class ArrayStreamError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ArrayStreamError';
  }
}

const quote = 0x22;
const backslash = 0x5c;
const comma = 0x2c;
const openSquare = 0x5b;
const closeSquare = 0x5d;
const openCurly = 0x7b;
const closeCurly = 0x7d;

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

type Phase = 'before' | 'inside' | 'after' | 'failed';

export class ArrayCutter<T = unknown> {
  // The bytes not yet handed out; they start at the beginning of an element (or of the answer).
  private rest = new Uint8Array(0);
  // How far into `rest` the scanner has already read.
  private scanned = 0;
  private depth = 0;
  private inString = false;
  private escaped = false;
  private phase: Phase = 'before';
  // Whether a separating comma was seen: the array then needs an element after its last one.
  private separated = false;
  private readonly utf8 = new TextDecoder('utf-8', { fatal: true });

  /** Takes the next piece; answers the elements it completed, in order. */
  push(piece: Uint8Array): T[] {
    if (this.phase === 'failed') throw new ArrayStreamError('The list answer could not be read.');
    const buf = this.rest.length === 0 ? piece : concat(this.rest, piece);
    let depth = this.depth;
    let inString = this.inString;
    let escaped = this.escaped;
    let start = 0;
    let cut = -1;
    const out: T[] = [];
    try {
      for (let i = this.scanned; i < buf.length; i++) {
        const c = buf[i];
        if (inString) {
          if (escaped) escaped = false;
          else if (c === backslash) escaped = true;
          else if (c === quote) inString = false;
          continue;
        }
        if (this.phase !== 'inside') {
          if (isSpace(c)) continue;
          if (this.phase === 'before' && c === openSquare) {
            this.phase = 'inside';
            depth = 1;
            start = i + 1;
            continue;
          }
          throw new ArrayStreamError(this.phase === 'before' ? 'The answer is not a list.' : 'The list answer goes on after its end.');
        }
        if (c === quote) inString = true;
        else if (c === openSquare || c === openCurly) depth++;
        else if (c === closeSquare || c === closeCurly) {
          depth--;
          if (depth > 0) continue;
          if (c !== closeSquare) throw new ArrayStreamError('The list answer is malformed.');
          // The array ends: everything since the last handed-out element.
          this.take(buf, start, i, this.separated, out);
          this.phase = 'after';
          start = i + 1;
          cut = -1;
        } else if (c === comma && depth === 1) {
          cut = i;
          this.separated = true;
        }
      }
      if (cut >= 0) {
        this.take(buf, start, cut, true, out);
        start = cut + 1;
      }
    } catch (e) {
      this.phase = 'failed';
      this.rest = new Uint8Array(0);
      throw e instanceof ArrayStreamError ? e : new ArrayStreamError('The list answer is malformed.');
    }
    this.depth = depth;
    this.inString = inString;
    this.escaped = escaped;
    // Kept as its own copy so the piece it came from can be let go.
    this.rest = this.phase === 'inside' ? buf.slice(start) : new Uint8Array(0);
    this.scanned = this.rest.length;
    return out;
  }

  /** The answer is complete; fails unless it held exactly one whole array. */
  end(): void {
    if (this.phase === 'after') return;
    const was = this.phase;
    this.phase = 'failed';
    throw new ArrayStreamError(was === 'failed' ? 'The list answer could not be read.' : 'The list answer ended early.');
  }

  // Parses the comma-separated elements in buf[from, to); `needed` says at least one must be there.
  private take(buf: Uint8Array, from: number, to: number, needed: boolean, out: T[]) {
    const text = this.utf8.decode(buf.subarray(from, to));
    const items = JSON.parse(`[${text}]`) as T[];
    if (needed && items.length === 0) throw new ArrayStreamError('The list answer is malformed.');
    for (const item of items) out.push(item);
  }
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a, 0);
  joined.set(b, a.length);
  return joined;
}
