import { describe, expect, test } from 'vitest';
import { mailData } from '$lib/mail/state.svelte';
import type { Account, Mailbox, ThreadSummary } from '$lib/mail/types';
import { folderMenu, allAccountsMailboxes, entriesFor } from './folders';
import { buildRows, layoutFor, rowHeight, spacers, visibleRange, anchorIndex, anchoredScrollTop, groupAround, pinnedLabel, rowAtHeight, type ListRow } from './rows';
import { accelerator, shortcutMatches, threadActions, threadMenu, type Shortcut } from './threadActions';
import { dayGroup, formatListTime } from './time';

const now = new Date(2026, 5, 17, 15, 0); // a Wednesday afternoon, local time
const at = (days: number, hour = 9) => new Date(2026, 5, 17 - days, hour, 30);

const people = [
  { name: 'Ann', email: 'ann@example.com' },
  { name: 'Bob', email: 'bob@example.com' },
];

function thread(id: string, lastDate: Date | string, mailboxIds: string[] = ['a-inbox'], participants = people): ThreadSummary {
  return {
    id,
    accountId: 'a',
    mailboxIds,
    subject: id,
    snippet: '',
    participants,
    replyPeople: participants,
    lastDate: typeof lastDate === 'string' ? lastDate : lastDate.toISOString(),
    unread: false,
    starred: false,
    hasAttachments: false,
  };
}

describe('time labels', () => {
  const cases: [string, Date, string][] = [
    ['same day: time of day', at(0), '9:30 AM'],
    ['the day before', at(1, 20), 'Yesterday'],
    ['within a week: weekday', at(4), 'Saturday'],
    ['same year', at(30), 'May 18'],
    ['another year', new Date(2025, 11, 24), 'Dec 24, 2025'],
  ];
  test.each(cases)('%s', (_, date, label) => expect(formatListTime(date, now, 'en-US')).toBe(label));
});

describe('day groups', () => {
  test('today and three weeks ago make a day group and a month group', () => {
    expect(dayGroup(at(0), now, 'en-US')).toMatchObject({ day: true, big: '17', small: 'Today', name: 'Today', key: '2026-5-17' });
    expect(dayGroup(at(21), now, 'en-US')).toMatchObject({ day: false, big: 'May', small: '', name: 'May', key: '2026-4' });
  });
  test('future and unreadable dates count as now', () => {
    expect(dayGroup(new Date(2026, 6, 1), now, 'en-US').small).toBe('Today');
    expect(dayGroup('not a date', now, 'en-US').small).toBe('Today');
  });
  test('other years carry the year', () => {
    expect(dayGroup(new Date(2025, 2, 3), now, 'en-US')).toMatchObject({ small: '2025', name: 'March 2025' });
  });
  test('a weekday within the week', () => {
    expect(dayGroup(at(3), now, 'en-US')).toMatchObject({ small: 'Sun', name: 'Sunday, June 14', big: '14' });
  });
});

describe('virtual list geometry', () => {
  test('two of today and one of three weeks ago: two groups 16 px apart', () => {
    const { rows, total } = buildRows([thread('a', at(0)), thread('b', at(0, 8)), thread('c', at(21))], now, 'en-US');
    expect(rows.map((r) => [r.offset, r.groupEnd])).toEqual([
      [4, false],
      [108, true],
      [2 * rowHeight + 16 + 4, true],
    ]);
    expect(total).toBe(3 * rowHeight + 2 * 16);
  });

  // Rows spread over many groups, so spacers and group paddings all take part.
  const many = Array.from({ length: 500 }, (_, i) => thread(`t${i}`, at(Math.floor(i / 7) * 3)));
  const { rows, total } = buildRows(many, now, 'en-US');

  test.each([0, 1, 5000, 20_000, total - 700, total])('at scroll position %i the rendered rows and spacers add up', (scroll) => {
    const viewport = 700;
    const r = visibleRange(rows, total, scroll, viewport);
    expect(r.end - r.start).toBeLessThanOrEqual(Math.ceil(viewport / rowHeight) + 1 + 36);
    const groups = new Set(rows.slice(r.start, r.end).map((x) => x.groupKey)).size;
    const ends = rows.slice(r.start, r.end).filter((x) => x.groupEnd).length;
    expect(r.top + (r.end - r.start) * rowHeight + 4 * groups + 12 * ends + r.bottom).toBe(total);
    // Every row in the viewport is rendered.
    const inView = rows.filter((x) => x.offset + rowHeight > scroll && x.offset < scroll + viewport);
    for (const x of inView) expect(x.index >= r.start && x.index < r.end).toBe(true);
  });

  test('an empty list renders nothing', () => {
    expect(visibleRange([], 0, 0, 500)).toEqual({ start: 0, end: 0, top: 0, bottom: 0 });
    expect(spacers([], 0, 0, 80)).toEqual({ top: 0, bottom: 0 });
  });

  test('the anchor is the last row starting at or above the position', () => {
    expect(anchorIndex(rows, 0)).toBe(0);
    expect(anchorIndex(rows, rows[10].offset)).toBe(10);
    expect(anchorIndex(rows, rows[10].offset + 50)).toBe(10);
  });
});

describe('the row at a height of the list', () => {
  // Today: rows at 4 and 108; three weeks ago: one row at 228, after 16 px between the groups.
  const { rows } = buildRows([thread('a', at(0)), thread('b', at(0, 8)), thread('c', at(21))], now, 'en-US');
  const cases: [number, string | null][] = [
    [0, null],
    [3, null],
    [4, 'a'],
    [107, 'a'],
    [108, 'b'],
    [211, 'b'],
    [212, null],
    [227, null],
    [228, 'c'],
    [331, 'c'],
    [332, null],
  ];
  test.each(cases)('at %i px: %s', (y, id) => expect(rowAtHeight(rows, y)?.thread.id ?? null).toBe(id));
  test('an empty list has none', () => expect(rowAtHeight([], 10)).toBeNull());
});

describe('the day label pinned to the top of the list', () => {
  // Today: rows at 4 and 108, its group ending at 212; three weeks ago: one row at 228, ending at 332.
  const { rows } = buildRows([thread('a', at(0)), thread('b', at(0, 8)), thread('c', at(21))], now, 'en-US');
  const label = 40;
  const cases: [number, { first: number; shift: number } | null][] = [
    [0, null], // the first group starts in view: its own label shows in place
    [4, null], // its first row right at the top: the label is where it would be pinned
    [5, { first: 0, shift: 0 }],
    [150, { first: 0, shift: 0 }],
    [180, { first: 0, shift: -8 }], // the group's end comes up under the label and pushes it
    [211, { first: 0, shift: -39 }],
    [212, null], // the group has scrolled away with its label
    [220, null], // the gap between groups
    [228, null],
    [229, { first: 2, shift: 0 }],
    [300, { first: 2, shift: -8 }],
  ];
  test.each(cases)('at %i', (scrollTop, pinned) => expect(pinnedLabel(rows, scrollTop, label)).toEqual(pinned));

  test('an empty list pins nothing', () => expect(pinnedLabel([], 100, label)).toBeNull());

  test('a group is found from any of its rows, by its first and last', () => {
    const many = buildRows(
      Array.from({ length: 60 }, (_, i) => thread(`t${i}`, at(i < 25 ? 0 : i < 26 ? 1 : 2))),
      now,
      'en-US',
    ).rows;
    const cases: [number, { first: number; last: number }][] = [
      [0, { first: 0, last: 24 }],
      [13, { first: 0, last: 24 }],
      [24, { first: 0, last: 24 }],
      [25, { first: 25, last: 25 }],
      [26, { first: 26, last: 59 }],
      [59, { first: 26, last: 59 }],
    ];
    for (const [i, bounds] of cases) expect(groupAround(many, i), `row ${i}`).toEqual(bounds);
  });
});

describe('the layout across list changes', () => {
  const list = [thread('a', at(0)), thread('b', at(0, 8)), thread('c', at(21))];
  const starred = (l: ThreadSummary[], i: number) => l.map((t, k) => (k === i ? { ...t, starred: true } : t));
  const cases: [string, ThreadSummary[], Date, boolean][] = [
    ['a flag changed', starred(list, 1), now, true],
    ['the same list again', list, now, true],
    ['a conversation added', [...list, thread('d', at(30))], now, false],
    ['a conversation removed', list.slice(1), now, false],
    ['two swapped places', [list[1], list[0], list[2]], now, false],
    ['one got a new date', list.map((t, k) => (k === 2 ? { ...t, lastDate: at(22).toISOString() } : t)), now, false],
    ['one replaced by another of the same date', list.map((t, k) => (k === 0 ? { ...t, id: 'z' } : t)), now, false],
    ['a new day began', list, new Date(2026, 5, 18, 0, 5), false],
  ];
  test.each(cases)('%s', (_, next, when, kept) => {
    const prev = layoutFor(null, list, now, 'en-US');
    const after = layoutFor(prev, next, when, 'en-US');
    expect(after === prev).toBe(kept);
    // Either way the rows point at the records of the new list, where the fresh layout puts them.
    expect(after.rows.map((r) => r.thread)).toEqual(next);
    const fresh = buildRows(next, when, 'en-US');
    expect(after.rows.map((r) => [r.offset, r.groupKey, r.groupEnd, r.group.small])).toEqual(fresh.rows.map((r) => [r.offset, r.groupKey, r.groupEnd, r.group.small]));
    expect(after.total).toBe(fresh.total);
  });
});

describe('holding the place across list changes', () => {
  const list = [thread('a', at(0)), thread('b', at(0, 8)), thread('c', at(0, 9)), thread('d', at(21))];
  const rowsOf = (l: ThreadSummary[]) => buildRows(l, now, 'en-US').rows;
  const before = rowsOf(list);
  const arrived = [thread('new', at(0)), ...list];
  const place = (scrollTop: number) => {
    const row = before[anchorIndex(before, scrollTop)];
    return { id: row.thread.id, index: row.index, distance: row.offset - scrollTop, atTop: scrollTop < 1 };
  };
  const cases: [string, number, ThreadSummary[], (after: ListRow[]) => number][] = [
    ['at the top, a new row above stays in sight', 0, arrived, () => 0],
    ['at the top, my reply moves its conversation up and the top stays', 0, [list[2], list[0], list[1], list[3]], () => 0],
    ['scrolled down, the visible rows stay in place', before[2].offset + 10, arrived, (after) => after[3].offset + 10],
    ['scrolled down past a conversation that left, the row at its index holds', before[1].offset, list.filter((t) => t.id !== 'b'), (after) => after[1].offset],
  ];
  test.each(cases)('%s', (_, scrollTop, next, expected) => {
    const after = rowsOf(next);
    expect(anchoredScrollTop(after, place(scrollTop))).toBe(expected(after));
  });
});

describe('shortcuts', () => {
  type Press = { key: string; metaKey?: boolean; ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean };
  const press = (p: Press) => ({ metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...p });
  const archive: Shortcut = { key: 'e', command: true };
  const replyAll: Shortcut = { key: 'r', command: true, shift: true };
  const trash: Shortcut = { key: 'Delete' };
  const cases: [string, Shortcut, Press, boolean, boolean][] = [
    ['⌘E on a Mac', archive, { key: 'e', metaKey: true }, true, true],
    ['Ctrl+E elsewhere', archive, { key: 'E', ctrlKey: true }, false, true],
    ['Ctrl+E on a Mac is not command', archive, { key: 'e', ctrlKey: true }, true, false],
    ['Alt spoils it', archive, { key: 'e', ctrlKey: true, altKey: true }, false, false],
    ['Shift where none is wanted', archive, { key: 'e', ctrlKey: true, shiftKey: true }, false, false],
    ['Shift where it is wanted', replyAll, { key: 'R', ctrlKey: true, shiftKey: true }, false, true],
    ['Delete', trash, { key: 'Delete' }, false, true],
    ['Backspace counts as Delete', trash, { key: 'Backspace' }, false, true],
    ['Backspace on a Mac', trash, { key: 'Backspace' }, true, true],
    ['Ctrl+Backspace trashes on a Mac', trash, { key: 'Backspace', ctrlKey: true }, true, true],
    ['Ctrl+Backspace does nothing elsewhere', trash, { key: 'Backspace', ctrlKey: true }, false, false],
  ];
  test.each(cases)('%s', (_, s, p, mac, matches) => expect(shortcutMatches(s, press(p), mac)).toBe(matches));

  test('accelerator texts', () => {
    expect(accelerator({ key: 'r', command: true }, false)).toBe('CmdOrCtrl+R');
    expect(accelerator({ key: 'r', command: true, shift: true }, true)).toBe('Shift+CmdOrCtrl+R');
    expect(accelerator({ key: 'Delete' }, false)).toBe('Delete');
    expect(accelerator({ key: 's', command: true, control: true }, false)).toBeUndefined();
    expect(accelerator({ key: 's', command: true, control: true }, true)).toBe('Ctrl+CmdOrCtrl+S');
  });
});

describe('conversation menus', () => {
  const boxes: Mailbox[] = [
    { id: 'a-inbox', accountId: 'a', name: 'Inbox', role: 'inbox', parentId: null, unread: 0 },
    { id: 'a-archive', accountId: 'a', name: 'Archive', role: 'archive', parentId: null, unread: 0 },
    { id: 'a-trash', accountId: 'a', name: 'Trash', role: 'trash', parentId: null, unread: 0 },
  ];
  const labels = (mailboxIds: string[]) =>
    threadMenu(thread('x', at(0), mailboxIds), true, () => {}, false, boxes).map((i) => ('separator' in i ? '—' : i.text));
  const cases: [string, string[], string[]][] = [
    ['in the inbox', ['a-inbox'], ['Open', '—', 'Reply', 'Reply All', 'Forward', '—', 'Mark as Unread', 'Star', '—', 'Archive', 'Move to Trash']],
    ['in the trash', ['a-trash'], ['Open', '—', 'Reply', 'Reply All', 'Forward', '—', 'Mark as Unread', 'Star', '—', 'Move to Inbox']],
    ['archived only', ['a-archive'], ['Open', '—', 'Reply', 'Reply All', 'Forward', '—', 'Mark as Unread', 'Star', '—', 'Move to Inbox', 'Move to Trash']],
    ['archived and in the inbox', ['a-archive', 'a-inbox'], ['Open', '—', 'Reply', 'Reply All', 'Forward', '—', 'Mark as Unread', 'Star', '—', 'Archive', 'Move to Trash']],
  ];
  test.each(cases)('%s', (_, ids, want) => expect(labels(ids)).toEqual(want));

  // A closed row decides from everyone on the message Reply All answers, as its row carries them;
  // the conversation's participants (senders and To of every message, never Cc) play no part.
  const withPeople = (replyPeople: { name: string; email: string }[]) =>
    threadMenu({ ...thread('x', at(0)), replyPeople }, false, () => {}, false, boxes).some((i) => 'text' in i && i.text === 'Reply All');
  const own = { name: 'Me', email: 'ME@example.com' };
  const replyAll: [string, { name: string; email: string }[], boolean][] = [
    ['one other person', [people[0]], false],
    ['two other people', people, true],
    ['one other person and the user, however written', [people[0], own], false],
    ['one other person and one without an address', [people[0], { name: 'Nobody', email: ' ' }], false],
    ['one person twice, in other letter cases', [people[0], { name: 'Ann', email: 'ANN@example.com' }], false],
    ['nobody known', [], false],
  ];
  test.each(replyAll)('Reply All in the menu of a row with %s', (_, participants, offered) => {
    mailData.accounts = [{ id: 'a', email: 'me@example.com' } as Account];
    expect(withPeople(participants)).toBe(offered);
  });

  test('the table keeps its order', () => {
    const texts = threadActions.map((a) => ('separator' in a && a.separator ? '—' : (a as { label: (t: ThreadSummary) => string }).label(thread('x', at(0)))));
    expect(texts).toEqual(['Reply', 'Reply All', 'Forward', '—', 'Mark as Unread', 'Star', '—', 'Archive', 'Move to Inbox', 'Move to Trash']);
  });
});

describe('folder menu', () => {
  const boxes: Mailbox[] = [
    { id: 'a/Projects', accountId: 'a', name: 'Projects', role: null, parentId: null, unread: 1 },
    { id: 'a/Projects/Atlas', accountId: 'a', name: 'Atlas', role: null, parentId: 'a/Projects', unread: 0 },
    { id: 'a/INBOX/Sub', accountId: 'a', name: 'Sub', role: null, parentId: 'a/INBOX', unread: 0 },
    { id: 'a/Trash', accountId: 'a', name: 'Trash', role: 'trash', parentId: null, unread: 0 },
    { id: 'a/INBOX', accountId: 'a', name: 'Inbox', role: 'inbox', parentId: null, unread: 3 },
    { id: 'a:starred', accountId: 'a', name: 'Starred', role: 'starred', parentId: null, unread: 1 },
    { id: 'b/INBOX', accountId: 'b', name: 'Inbox', role: 'inbox', parentId: null, unread: 2 },
  ];

  test('one account: roles in order with Unread after the inbox, then the folder tree', () => {
    const m = folderMenu(entriesFor('a', boxes));
    expect(m.roleEntries.map((e) => [e.name, e.unread])).toEqual([
      ['Inbox', 3],
      ['Unread', 3],
      ['Starred', 1],
      ['Trash', 0],
    ]);
    expect(m.tree.map((t) => [t.entry.name, t.depth])).toEqual([
      ['Projects', 0],
      ['Atlas', 1],
    ]);
  });

  test('folders that only hold folders are nodes of the tree, shown only above folders that hold mail', () => {
    const node = (id: string, name: string, parentId: string | null): Mailbox => ({ id, accountId: 'c', name, role: null, parentId, unread: 0, selectable: false });
    const folder = (id: string, name: string, parentId: string | null): Mailbox => ({ id, accountId: 'c', name, role: null, parentId, unread: 0 });
    const server: Mailbox[] = [
      { id: 'c/INBOX', accountId: 'c', name: 'Inbox', role: 'inbox', parentId: null, unread: 0 },
      node('c/Lists', 'Lists', null),
      folder('c/Lists/dev', 'dev', 'c/Lists'),
      node('c/Projects', 'Projects', null),
      node('c/Projects/2025', '2025', 'c/Projects'),
      folder('c/Projects/2025/dev', 'dev', 'c/Projects/2025'),
      node('c/[Gmail]', '[Gmail]', null),
      node('c/Empty', 'Empty', null),
      node('c/Empty/Deeper', 'Deeper', 'c/Empty'),
    ];
    expect(folderMenu(entriesFor('c', server)).tree.map((t) => [t.entry.name, t.depth, t.entry.selectable !== false])).toEqual([
      ['Lists', 0, false],
      ['dev', 1, true],
      ['Projects', 0, false],
      ['2025', 1, false],
      ['dev', 2, true],
    ]);
  });

  test('all accounts: one entry per role, summed', () => {
    expect(allAccountsMailboxes(boxes).map((e) => [e.id, e.unread])).toEqual([
      ['inbox', 5],
      ['starred', 1],
      ['trash', 0],
    ]);
  });
});

describe('a folder with a role goes by the same name in both menus', () => {
  const cases: [string, string, string][] = [
    ['Junk', 'spam', 'Spam'],
    ['[Gmail]/Spam', 'spam', 'Spam'],
    ['INBOX', 'inbox', 'Inbox'],
    ['Deleted Items', 'trash', 'Trash'],
    ['Sent Messages', 'sent', 'Sent'],
    ['Receipts', '', 'Receipts'],
  ];
  test.each(cases)('%s (%s)', (name, role, shown) => {
    const box: Mailbox = { id: `a/${name}`, accountId: 'a', name, role: role || null, parentId: null, unread: 0 };
    expect(entriesFor('a', [box]).map((e) => e.name)).toEqual([shown]);
    if (role) expect(entriesFor('all', [box]).map((e) => e.name)).toEqual([shown]);
  });
});
