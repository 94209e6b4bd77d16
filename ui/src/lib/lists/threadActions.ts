// The one table of conversation actions: it feeds the context menus and the mail shortcuts.
import { archiveThread, markThread, restoreThread, toggleStar, trashThread } from '$lib/mail/actions';
import { mailData } from '$lib/mail/state.svelte';
import type { Mailbox, ThreadSummary } from '$lib/mail/types';
import { slots } from '$lib/layout/slots';
import { forwardThread, replyTo, repliesToMany } from '$lib/reader/compose';

export type Shortcut = { key: string; command?: boolean; shift?: boolean; control?: boolean };

export type ThreadAction =
  | { separator: true }
  | {
      separator?: false;
      label: (t: ThreadSummary) => string;
      shortcut?: Shortcut;
      when?: (t: ThreadSummary, mailboxes: Mailbox[]) => boolean;
      /** Whether a menu lists it, besides `when`; its shortcut works either way. */
      inMenu?: (t: ThreadSummary) => boolean;
      run: (t: ThreadSummary) => unknown;
    };

function hasRole(t: ThreadSummary, mailboxes: Mailbox[], role: string): boolean {
  return t.mailboxIds.some((id) => mailboxes.find((m) => m.id === id)?.role === role);
}

const inTrash = (t: ThreadSummary, m: Mailbox[]) => hasRole(t, m, 'trash');
const onlyArchived = (t: ThreadSummary, m: Mailbox[]) => hasRole(t, m, 'archive') && !hasRole(t, m, 'inbox');
const composerReady = () => slots.composer;

export const threadActions: ThreadAction[] = [
  { label: () => 'Reply', shortcut: { key: 'r', command: true }, when: composerReady, run: (t) => replyTo(t, false) },
  // Listed, as the reader's button is shown, only where it reaches more people than the plain
  // reply; its keys still answer a conversation with one other person, as a plain reply.
  {
    label: () => 'Reply All',
    shortcut: { key: 'r', command: true, shift: true },
    when: composerReady,
    inMenu: repliesToMany,
    run: (t) => replyTo(t, true),
  },
  { label: () => 'Forward', shortcut: { key: 'f', command: true, shift: true }, when: composerReady, run: (t) => forwardThread(t) },
  { separator: true },
  {
    label: (t) => (t.unread ? 'Mark as Read' : 'Mark as Unread'),
    shortcut: { key: 'u', command: true },
    run: (t) => markThread(t.id, !t.unread),
  },
  { label: (t) => (t.starred ? 'Unstar' : 'Star'), shortcut: { key: 's', command: true }, run: (t) => toggleStar(t.id) },
  { separator: true },
  {
    label: () => 'Archive',
    shortcut: { key: 'e', command: true },
    when: (t, m) => !inTrash(t, m) && !onlyArchived(t, m),
    run: (t) => archiveThread(t.id),
  },
  { label: () => 'Move to Inbox', when: (t, m) => inTrash(t, m) || onlyArchived(t, m), run: (t) => restoreThread(t.id) },
  // Named Delete wherever it is shown; the Backspace key works as well.
  { label: () => 'Move to Trash', shortcut: { key: 'Delete' }, when: (t, m) => !inTrash(t, m), run: (t) => trashThread(t.id) },
];

/** Whether the shortcut can be typed on this platform: Control together with command only on a Mac. */
function usable(s: Shortcut, mac: boolean): boolean {
  return !(s.control && s.command && !mac);
}

/** The menu's accelerator text of a shortcut, or undefined when it cannot be typed here. */
export function accelerator(s: Shortcut | undefined, mac: boolean): string | undefined {
  if (!s || !usable(s, mac)) return undefined;
  const parts: string[] = [];
  if (s.control) parts.push('Ctrl');
  if (s.shift) parts.push('Shift');
  if (s.command) parts.push('CmdOrCtrl');
  parts.push(s.key.length === 1 ? s.key.toUpperCase() : s.key);
  return parts.join('+');
}

export type KeyPress = Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'altKey'>;

export function shortcutMatches(s: Shortcut, e: KeyPress, mac: boolean): boolean {
  if (!usable(s, mac) || e.altKey) return false;
  const keyMatches =
    s.key === 'Delete' ? e.key === 'Delete' || e.key === 'Backspace' : e.key.toLowerCase() === s.key.toLowerCase();
  if (!keyMatches) return false;
  const command = mac ? e.metaKey : e.ctrlKey;
  if (command !== !!s.command || e.shiftKey !== !!s.shift) return false;
  if (!mac && e.ctrlKey !== (!!s.control || !!s.command)) return false;
  return true;
}

/** Runs the first action whose shortcut matches; true when one ran. */
export function runShortcut(e: KeyPress, t: ThreadSummary | null | undefined, mac: boolean, mailboxes = mailData.mailboxes): boolean {
  if (!t) return false;
  for (const a of threadActions) {
    if (a.separator || !a.shortcut) continue;
    if (a.when && !a.when(t, mailboxes)) continue;
    if (!shortcutMatches(a.shortcut, e, mac)) continue;
    void a.run(t);
    return true;
  }
  return false;
}

export type MenuEntry = { separator: true } | { text: string; run: () => unknown; accelerator?: string; enabled?: boolean };

export function threadMenu(t: ThreadSummary, withOpen: boolean, open: (id: string) => unknown, mac: boolean, mailboxes = mailData.mailboxes): MenuEntry[] {
  const items: MenuEntry[] = withOpen ? [{ text: 'Open', run: () => open(t.id) }, { separator: true }] : [];
  for (const a of threadActions) {
    if (a.separator) items.push({ separator: true });
    else if ((!a.when || a.when(t, mailboxes)) && (!a.inMenu || a.inMenu(t))) items.push({ text: a.label(t), run: () => a.run(t), accelerator: accelerator(a.shortcut, mac) });
  }
  return withoutStraySeparators(items);
}

/** Separators with nothing on one side of them say nothing. */
export function withoutStraySeparators(items: MenuEntry[]): MenuEntry[] {
  const kept: MenuEntry[] = [];
  for (const item of items) {
    if ('separator' in item && (kept.length === 0 || 'separator' in kept[kept.length - 1])) continue;
    kept.push(item);
  }
  if (kept.length > 0 && 'separator' in kept[kept.length - 1]) kept.pop();
  return kept;
}
