// Pure rules about which conversations a view shows and where they go.
import type { Destination, Mailbox, ThreadSummary } from './types';

export type ViewFilter = { accountId: string; mailboxKey: string };

/** Whether thread summary `t` belongs in the list of the view `v`. */
export function belongsInView(t: ThreadSummary, v: ViewFilter, mailboxes: Mailbox[]): boolean {
  if (v.accountId !== 'all' && t.accountId !== v.accountId) return false;
  const byId = new Map(mailboxes.map((m) => [m.id, m]));
  const inTrash = t.mailboxIds.some((id) => byId.get(id)?.role === 'trash');
  if (v.mailboxKey === 'unread') return t.unread && !inTrash;
  const keyBox = byId.get(v.mailboxKey);
  const starredKey =
    (v.accountId === 'all' && v.mailboxKey === 'starred') ||
    (v.accountId !== 'all' && keyBox?.accountId === v.accountId && keyBox.role === 'starred');
  if (starredKey) return t.starred && !inTrash;
  if (v.accountId === 'all') {
    const withRole = mailboxes.filter((m) => m.role === v.mailboxKey).map((m) => m.id);
    if (withRole.length > 0) return t.mailboxIds.some((id) => withRole.includes(id));
  }
  return t.mailboxIds.includes(v.mailboxKey);
}

/** Inserts `row` before the first row with an earlier date; a row already present is left alone. */
export function insertByDate<T extends { id: string; lastDate: string }>(list: T[], row: T): T[] {
  if (list.some((r) => r.id === row.id)) return list;
  const at = list.findIndex((r) => r.lastDate < row.lastDate);
  const next = list.slice();
  if (at < 0) next.push(row);
  else next.splice(at, 0, row);
  return next;
}

/** The mailbox ids a conversation will have after the engine carries out the move. */
export function projectedMailboxIds(ids: string[], accountId: string, to: Destination, mailboxes: Mailbox[]): string[] {
  const own = mailboxes.filter((m) => m.accountId === accountId);
  const firstWith = (role: string) => own.find((m) => m.role === role);
  const withRole = (role: string) => new Set(own.filter((m) => m.role === role).map((m) => m.id));
  const keepWithout = (roles: string[], add: Mailbox | undefined) => {
    const drop = new Set(roles.flatMap((r) => [...withRole(r)]));
    const kept = ids.filter((id) => !drop.has(id));
    if (add && !kept.includes(add.id)) kept.push(add.id);
    return kept;
  };
  switch (to) {
    case 'trash': {
      const trash = firstWith('trash');
      return trash ? [trash.id] : ids.slice();
    }
    case 'archive':
      return keepWithout(['inbox', 'trash'], firstWith('archive'));
    case 'inbox':
      return keepWithout(['archive', 'trash'], firstWith('inbox'));
  }
}

/** "inbox" for all accounts; else the id of the account's inbox-role mailbox, or "". */
export function defaultMailboxKeyOf(accountId: string, mailboxes: Mailbox[]): string {
  if (accountId === 'all') return 'inbox';
  return mailboxes.find((m) => m.accountId === accountId && m.role === 'inbox')?.id ?? '';
}
