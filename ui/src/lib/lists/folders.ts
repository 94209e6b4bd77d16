// The entries of the folder menu: the unified roles for all accounts, or one account's folders.
import type { Mailbox } from '$lib/mail/types';

export const folderRoles: { role: string; label: string }[] = [
  { role: 'inbox', label: 'Inbox' },
  { role: 'starred', label: 'Starred' },
  { role: 'drafts', label: 'Drafts' },
  { role: 'sent', label: 'Sent' },
  { role: 'archive', label: 'Archive' },
  { role: 'spam', label: 'Spam' },
  { role: 'trash', label: 'Trash' },
];

export type FolderEntry = {
  id: string;
  accountId: string;
  name: string;
  role: string | null;
  parentId: string | null;
  unread: number;
  selectable?: boolean;
};

/** A folder that only holds other folders: a node of the tree, never opened. */
export const holdsFolders = (e: FolderEntry) => e.selectable === false;

/** One entry per role that some mailbox has, summing the unread counts over all accounts. */
export function allAccountsMailboxes(mailboxes: Mailbox[]): FolderEntry[] {
  const entries: FolderEntry[] = [];
  for (const { role, label } of folderRoles) {
    const withRole = mailboxes.filter((m) => m.role === role);
    if (withRole.length === 0) continue;
    entries.push({ id: role, accountId: 'all', name: label, role, parentId: null, unread: withRole.reduce((n, m) => n + m.unread, 0) });
  }
  return entries;
}

/**
 * The entries of one account's menu, or of all accounts'. A folder with a role goes by the role's
 * name in both, whatever the server calls it ("Junk", "[Gmail]/Spam"), so the two menus agree.
 */
export function entriesFor(accountId: string, mailboxes: Mailbox[]): FolderEntry[] {
  if (accountId === 'all') return allAccountsMailboxes(mailboxes);
  return mailboxes
    .filter((m) => m.accountId === accountId)
    .map((m) => {
      const label = folderRoles.find((r) => r.role === m.role)?.label;
      return label ? { ...m, name: label } : m;
    });
}

export function unreadEntry(entries: FolderEntry[]): FolderEntry {
  const unread = entries.filter((e) => e.role === 'inbox').reduce((n, e) => n + e.unread, 0);
  return { id: 'unread', accountId: '', name: 'Unread', role: null, parentId: null, unread };
}

export type MenuLayout = { roleEntries: FolderEntry[]; tree: { entry: FolderEntry; depth: number }[] };

const rolePosition = (role: string) => folderRoles.findIndex((r) => r.role === role);

/** Role entries in role order with Unread after the inbox, then the tree of folders without a role. */
export function folderMenu(entries: FolderEntry[]): MenuLayout {
  const withRole = entries
    .filter((e) => e.role)
    .map((e, i) => ({ e, i }))
    .sort((a, b) => rolePosition(a.e.role!) - rolePosition(b.e.role!) || a.i - b.i)
    .map(({ e }) => e);
  const roleEntries: FolderEntry[] = [];
  for (const e of withRole) {
    roleEntries.push(e);
    if (e.role === 'inbox' && !roleEntries.some((x) => x.id === 'unread')) roleEntries.push(unreadEntry(entries));
  }
  const plain = entries.filter((e) => !e.role);
  const tree: { entry: FolderEntry; depth: number }[] = [];
  // A node that only holds folders is shown only above a folder that can be opened.
  const visit = (e: FolderEntry, depth: number) => {
    const at = tree.length;
    tree.push({ entry: e, depth });
    for (const child of plain.filter((c) => c.parentId === e.id)) visit(child, depth + 1);
    if (holdsFolders(e) && tree.length === at + 1) tree.pop();
  };
  for (const e of plain.filter((e) => e.parentId === null || !entries.some((p) => p.id === e.parentId))) visit(e, 0);
  return { roleEntries, tree };
}
