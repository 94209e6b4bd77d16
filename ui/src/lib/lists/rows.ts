// The virtual list's geometry: fixed row heights, so every offset is computed and the visible
// range is found by binary search instead of measuring the page.
import type { ThreadSummary } from '$lib/mail/types';
import { dayGroup, type DayGroup } from './time';

export const rowHeight = 104;
export const groupBefore = 4;
export const groupAfter = 12;
// Rows kept in the page past each edge of the view: about one screen, so a row is in place before
// it scrolls in even at several rows a frame. More costs every frame (the display engine's
// painting and compositing walk all rows in the page) without showing anything sooner.
export const overscan = 8;
export const rowsBeforeLayout = 80;

export type ListRow = { group: DayGroup; thread: ThreadSummary; index: number; groupKey: string; offset: number; groupEnd: boolean };

const dayOf = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

export function buildRows(list: ThreadSummary[], now: Date, locale?: string): { rows: ListRow[]; total: number } {
  const rows: ListRow[] = [];
  let groups = 0;
  let lastKey: string | null = null;
  // Labels depend only on the local day, so each day is worked out once.
  const byDay = new Map<string, DayGroup>();
  for (let i = 0; i < list.length; i++) {
    let date = new Date(list[i].lastDate);
    if (Number.isNaN(date.getTime()) || date.getTime() > now.getTime()) date = now;
    const day = dayOf(date);
    let group = byDay.get(day);
    if (!group) {
      group = dayGroup(date, now, locale);
      byDay.set(day, group);
    }
    if (group.key !== lastKey) groups++;
    lastKey = group.key;
    rows.push({ group, thread: list[i], index: i, groupKey: group.key, offset: i * rowHeight + (groups - 1) * (groupBefore + groupAfter) + groupBefore, groupEnd: true });
    if (i > 0 && rows[i - 1].groupKey === group.key) rows[i - 1].groupEnd = false;
  }
  return { rows, total: list.length * rowHeight + groups * (groupBefore + groupAfter) };
}

export type RowLayout = { rows: ListRow[]; total: number; day: string };

/**
 * The layout of `list`, keeping `prev` when only what rows show changed (flags, texts): the
 * geometry depends on the order, the ids and the dates alone, so a star or read change does not
 * lay out every conversation again. Kept rows are pointed at the new records; the caller gets the
 * same object back and reads the shown records from the list itself.
 */
export function layoutFor(prev: RowLayout | null, list: ThreadSummary[], now: Date, locale?: string): RowLayout {
  const day = dayOf(now);
  if (prev && prev.day === day && prev.rows.length === list.length) {
    const rows = prev.rows;
    let same = true;
    for (let i = 0; i < list.length && same; i++) {
      const was = rows[i].thread;
      same = was === list[i] || (was.id === list[i].id && was.lastDate === list[i].lastDate);
    }
    if (same) {
      for (let i = 0; i < list.length; i++) rows[i].thread = list[i];
      return prev;
    }
  }
  return { ...buildRows(list, now, locale), day };
}

export type Range = { start: number; end: number; top: number; bottom: number };

/** The first index in [0, n) for which `pred` holds, or n; `pred` must be monotone. */
function firstWhere(n: number, pred: (i: number) => boolean): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (pred(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function visibleRange(rows: ListRow[], total: number, scrollTop: number, viewport: number, extra = overscan): Range {
  if (rows.length === 0) return { start: 0, end: 0, top: 0, bottom: 0 };
  const after = firstWhere(rows.length, (i) => rows[i].offset > scrollTop);
  const topRow = Math.max(0, after - 1);
  const below = firstWhere(rows.length, (i) => rows[i].offset >= scrollTop + viewport);
  const start = Math.max(0, topRow - extra);
  const end = Math.min(rows.length, Math.max(start + 1, below + extra));
  return { start, end, ...spacers(rows, total, start, end) };
}

/** The spacer heights around the rendered rows [start, end), so the content keeps its total height. */
export function spacers(rows: ListRow[], total: number, start: number, end: number): { top: number; bottom: number } {
  start = Math.min(start, rows.length);
  end = Math.min(Math.max(end, start), rows.length);
  if (start === end) return { top: 0, bottom: total };
  const top = Math.max(0, rows[start].offset - groupBefore);
  let rendered = (end - start) * rowHeight;
  let lastKey: string | null = null;
  for (let i = start; i < end; i++) {
    if (rows[i].groupKey !== lastKey) rendered += groupBefore;
    lastKey = rows[i].groupKey;
    if (rows[i].groupEnd) rendered += groupAfter;
  }
  return { top, bottom: Math.max(0, total - top - rendered) };
}

/** The row at the top of the viewport: the last one whose offset does not exceed the position. */
export function anchorIndex(rows: ListRow[], scrollTop: number): number {
  return Math.max(0, firstWhere(rows.length, (i) => rows[i].offset > scrollTop) - 1);
}

/**
 * The row drawn at height `y` of the list's content (the scroll position plus the height in the
 * viewport), or null in the space between groups and past the last row.
 */
export function rowAtHeight(rows: ListRow[], y: number): ListRow | null {
  const i = firstWhere(rows.length, (k) => rows[k].offset > y) - 1;
  if (i < 0 || y >= rows[i].offset + rowHeight) return null;
  return rows[i];
}

/** The place in the list to hold across its changes: the row at the viewport's top. */
export type ScrollAnchor = { id: string; index: number; distance: number; atTop: boolean };

/**
 * The scroll position that holds the anchor in the changed rows. A list scrolled to the top stays
 * there, so rows that arrive above the first one are seen; otherwise the anchored conversation
 * (or the row now at its old index) keeps its distance from the viewport's top.
 */
export function anchoredScrollTop(rows: ListRow[], anchor: ScrollAnchor): number | null {
  if (anchor.atTop) return 0;
  const row = rows.find((r) => r.thread.id === anchor.id) ?? rows[Math.min(anchor.index, rows.length - 1)];
  return row ? row.offset - anchor.distance : null;
}

/** Consecutive runs of rows of one group, as the list renders them. */
export function runsOf(rows: ListRow[], start: number, end: number): ListRow[][] {
  const runs: ListRow[][] = [];
  for (let i = start; i < end; i++) {
    const run = runs.at(-1);
    if (run && run[0].groupKey === rows[i].groupKey) run.push(rows[i]);
    else runs.push([rows[i]]);
  }
  return runs;
}

/** The first and last rows of the group that row `i` is in (groups are contiguous). */
export function groupAround(rows: ListRow[], i: number): { first: number; last: number } {
  const key = rows[i].groupKey;
  let lo = 0;
  let hi = i;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (rows[mid].groupKey === key) hi = mid;
    else lo = mid + 1;
  }
  const first = lo;
  lo = i;
  hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >>> 1;
    if (rows[mid].groupKey === key) lo = mid;
    else hi = mid - 1;
  }
  return { first, last: lo };
}

/**
 * The day label pinned to the top of the list at `scrollTop`: that of the group whose first row
 * has scrolled above the top, held there until its last row comes up under it, then pushed up
 * with it by `shift` px (negative). Null while the group at the top starts in view, its own label
 * showing in place.
 */
export function pinnedLabel(rows: ListRow[], scrollTop: number, labelHeight: number): { first: number; shift: number } | null {
  if (rows.length === 0) return null;
  const { first, last } = groupAround(rows, anchorIndex(rows, scrollTop));
  if (rows[first].offset >= scrollTop) return null;
  const end = rows[last].offset + rowHeight;
  if (end <= scrollTop) return null;
  return { first, shift: Math.min(0, end - scrollTop - labelHeight) };
}
