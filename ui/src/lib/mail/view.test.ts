import { describe, expect, test } from 'vitest';
import type { Mailbox, ThreadSummary } from './types';
import { belongsInView, defaultMailboxKeyOf, insertByDate, projectedMailboxIds } from './view';

const box = (id: string, accountId: string, role: string | null): Mailbox => ({
  id,
  accountId,
  name: id,
  role,
  parentId: null,
  unread: 0,
});

const boxes: Mailbox[] = [
  box('a-in', 'a', 'inbox'),
  box('a-star', 'a', 'starred'),
  box('a-arch', 'a', 'archive'),
  box('a-arch2', 'a', 'archive'),
  box('a-trash', 'a', 'trash'),
  box('a-work', 'a', null),
  box('b-in', 'b', 'inbox'),
];

const thread = (over: Partial<ThreadSummary>): ThreadSummary => ({
  id: 't',
  accountId: 'a',
  mailboxIds: ['a-in'],
  subject: '',
  snippet: '',
  participants: [],
  lastDate: '2026-01-01T00:00:00.000Z',
  unread: false,
  starred: false,
  hasAttachments: false,
  ...over,
});

describe('which view a conversation belongs in', () => {
  const cases: { name: string; t: Partial<ThreadSummary>; accountId: string; key: string; belongs: boolean }[] = [
    { name: 'all inboxes by role', t: {}, accountId: 'all', key: 'inbox', belongs: true },
    { name: 'another account is left out', t: {}, accountId: 'b', key: 'b-in', belongs: false },
    { name: 'unread needs the flag', t: { unread: false }, accountId: 'all', key: 'unread', belongs: false },
    { name: 'unread in the trash is left out', t: { unread: true, mailboxIds: ['a-trash'] }, accountId: 'all', key: 'unread', belongs: false },
    { name: 'unread anywhere else counts', t: { unread: true, mailboxIds: ['a-work'] }, accountId: 'all', key: 'unread', belongs: true },
    { name: 'starred across accounts', t: { starred: true, mailboxIds: ['a-work'] }, accountId: 'all', key: 'starred', belongs: true },
    { name: "one account's Starred mailbox", t: { starred: true, unread: false }, accountId: 'a', key: 'a-star', belongs: true },
    { name: 'starred but trashed', t: { starred: true, mailboxIds: ['a-trash'] }, accountId: 'a', key: 'a-star', belongs: false },
    { name: "one account's mailbox by id", t: { mailboxIds: ['a-work'] }, accountId: 'a', key: 'a-work', belongs: true },
    { name: 'not linked to that mailbox', t: { mailboxIds: ['a-in'] }, accountId: 'a', key: 'a-work', belongs: false },
    { name: 'archive role across accounts', t: { mailboxIds: ['a-arch2'] }, accountId: 'all', key: 'archive', belongs: true },
    { name: 'a role no mailbox has falls back to the id', t: { mailboxIds: ['spam'] }, accountId: 'all', key: 'spam', belongs: true },
  ];
  for (const c of cases) {
    test(c.name, () => {
      expect(belongsInView(thread(c.t), { accountId: c.accountId, mailboxKey: c.key }, boxes)).toBe(c.belongs);
    });
  }
});

describe('mailbox ids after a move', () => {
  const cases: { to: 'archive' | 'trash' | 'inbox'; ids: string[]; account: string; expected: string[] }[] = [
    { to: 'archive', ids: ['a-in', 'a-work'], account: 'a', expected: ['a-work', 'a-arch'] },
    { to: 'archive', ids: ['a-arch'], account: 'a', expected: ['a-arch'] },
    { to: 'archive', ids: ['a-trash', 'a-work'], account: 'a', expected: ['a-work', 'a-arch'] },
    { to: 'archive', ids: ['b-in'], account: 'b', expected: [] },
    { to: 'trash', ids: ['a-in', 'a-work'], account: 'a', expected: ['a-trash'] },
    { to: 'trash', ids: ['b-in'], account: 'b', expected: ['b-in'] },
    { to: 'inbox', ids: ['a-arch', 'a-arch2', 'a-trash', 'a-work'], account: 'a', expected: ['a-work', 'a-in'] },
    { to: 'inbox', ids: ['a-in'], account: 'a', expected: ['a-in'] },
  ];
  for (const c of cases) {
    test(`${c.ids.join(',')} to ${c.to}`, () => {
      expect(projectedMailboxIds(c.ids, c.account, c.to, boxes)).toEqual(c.expected);
    });
  }
});

describe('inserting by date', () => {
  const rows = [
    { id: 'x', lastDate: '2026-03-01' },
    { id: 'y', lastDate: '2026-02-01' },
  ];
  const cases = [
    { name: 'newest goes first', row: { id: 'n', lastDate: '2026-04-01' }, ids: ['n', 'x', 'y'] },
    { name: 'between two', row: { id: 'n', lastDate: '2026-02-15' }, ids: ['x', 'n', 'y'] },
    { name: 'oldest goes last', row: { id: 'n', lastDate: '2026-01-01' }, ids: ['x', 'y', 'n'] },
    { name: 'same date goes after', row: { id: 'n', lastDate: '2026-03-01' }, ids: ['x', 'n', 'y'] },
    { name: 'a present id is not added again', row: { id: 'y', lastDate: '2026-05-01' }, ids: ['x', 'y'] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      expect(insertByDate(rows, c.row).map((r) => r.id)).toEqual(c.ids);
    });
  }
});

test('default mailbox keys', () => {
  expect(defaultMailboxKeyOf('all', boxes)).toBe('inbox');
  expect(defaultMailboxKeyOf('a', boxes)).toBe('a-in');
  expect(defaultMailboxKeyOf('c', boxes)).toBe('');
});
