import { describe, expect, test } from 'vitest';
import { Sequence, UndoStack } from './undo';

type E = { id: number; kind: 'flags'; label: string; expiresAt: number };
const entry = (id: number, expiresAt: number): E => ({ id, kind: 'flags', label: `action ${id}`, expiresAt });

describe('undo stack', () => {
  test('the 21st action pushes the oldest out', () => {
    const s = new UndoStack<E>(20);
    for (let i = 1; i <= 21; i++) s.push(entry(i, 10_000 + i));
    expect(s.size).toBe(20);
    const taken: number[] = [];
    for (let e = s.takeNewest(0); e; e = s.takeNewest(0)) taken.push(e.id);
    expect(taken).toEqual(Array.from({ length: 20 }, (_, i) => 21 - i));
  });

  const expiry = [
    { name: 'before expiry the newest is live', now: 9_999, newest: 2, next: 10_000 },
    { name: 'at its expiry an entry is gone', now: 10_000, newest: 2, next: 11_000 },
    { name: 'after every expiry nothing is left', now: 11_000, newest: undefined, next: null },
  ];
  for (const c of expiry) {
    test(c.name, () => {
      const s = new UndoStack<E>(20);
      s.push(entry(1, 10_000));
      s.push(entry(2, 11_000));
      const status = s.status(c.now);
      expect(status.newest?.id).toBe(c.newest);
      expect(status.nextExpiry).toBe(c.next);
    });
  }

  test('taking the newest skips expired entries and removing by id leaves the rest', () => {
    const s = new UndoStack<E>(20);
    s.push(entry(1, 5_000));
    s.push(entry(2, 20_000));
    s.push(entry(3, 20_000));
    s.remove(3);
    expect(s.takeNewest(6_000)?.id).toBe(2);
    expect(s.takeNewest(6_000)).toBeUndefined();
  });
});

describe('ordering of answers', () => {
  test('only the newest request of a kind is current, whatever order answers come in', () => {
    const seq = new Sequence();
    const first = seq.next();
    const second = seq.next();
    // The second answer arrives first and is stored; the first arrives late and is dropped.
    expect(seq.isCurrent(second)).toBe(true);
    expect(seq.isCurrent(first)).toBe(false);
  });

  test('advancing drops every request started before', () => {
    const seq = new Sequence();
    const n = seq.next();
    seq.advance();
    expect(seq.isCurrent(n)).toBe(false);
    expect(seq.isCurrent(seq.next())).toBe(true);
  });
});
