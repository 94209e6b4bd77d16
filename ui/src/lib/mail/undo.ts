// The newest mail actions that can still be taken back: at most `limit`, each for a limited time.

export type UndoEntryBase = { id: number; kind: 'flags' | 'move'; label: string; expiresAt: number };

export class UndoStack<E extends UndoEntryBase> {
  private entries: E[] = [];
  constructor(private readonly limit = 20) {}

  push(entry: E) {
    this.entries.push(entry);
    while (this.entries.length > this.limit) this.entries.shift();
  }

  remove(id: number) {
    this.entries = this.entries.filter((e) => e.id !== id);
  }

  dropExpired(now: number) {
    this.entries = this.entries.filter((e) => e.expiresAt > now);
  }

  /** Takes the newest live entry off the stack. */
  takeNewest(now: number): E | undefined {
    this.dropExpired(now);
    return this.entries.pop();
  }

  /** The newest live entry and the time of the earliest expiry still ahead. */
  status(now: number): { newest: E | undefined; nextExpiry: number | null } {
    this.dropExpired(now);
    const newest = this.entries.at(-1);
    const nextExpiry = this.entries.length ? Math.min(...this.entries.map((e) => e.expiresAt)) : null;
    return { newest, nextExpiry };
  }

  get size() {
    return this.entries.length;
  }
}

/** Answers are stored only while their request is still the newest of its kind. */
export class Sequence {
  private last = 0;
  next(): number {
    return ++this.last;
  }
  isCurrent(n: number): boolean {
    return n === this.last;
  }
  /** Makes every request started before now stale. */
  advance() {
    this.last++;
  }
}
