// Context menus of mailboxes and accounts, and showing any menu natively inside the desktop program.
import { inDesktop, popupMenu, type MenuItem } from '$lib/shell/desktop';
import { markAllRead } from '$lib/mail/actions';
import { mailState } from '$lib/mail/state.svelte';
import type { MenuEntry } from './threadActions';

export function mailboxMenuItems(accountId: string, key: string, unread: number): MenuEntry[] {
  return [{ text: 'Mark All as Read', enabled: unread > 0, run: () => markAllRead(accountId, key) }];
}

export function accountMenuItems(accountId: string, key: string, unread: number): MenuEntry[] {
  return [
    ...mailboxMenuItems(accountId, key, unread),
    { separator: true },
    { text: 'Remove Account…', run: () => (mailState.removingAccount = accountId) },
  ];
}

/** Shows the items as a native menu and runs the chosen one. */
export async function showMenu(entries: MenuEntry[]) {
  const items: (MenuItem & { accelerator?: string })[] = entries.map((e, i) =>
    'separator' in e ? { separator: true } : { id: String(i), text: e.text, enabled: e.enabled ?? true, accelerator: e.accelerator },
  );
  try {
    const chosen = await popupMenu(items);
    if (chosen === null || chosen === undefined) return;
    const entry = entries[Number(chosen)];
    if (entry && !('separator' in entry)) await entry.run();
  } catch (e) {
    console.warn('context menu', e);
  }
}

/**
 * A context menu for an element: in the desktop program the page's own menu gives way to the
 * native one, also on the ContextMenu key and Shift+F10; in a browser the page's default applies.
 */
export function contextMenu(node: HTMLElement, items: () => MenuEntry[]) {
  let current = items;
  const onContext = (e: MouseEvent) => {
    if (!inDesktop()) return;
    e.preventDefault();
    void showMenu(current());
  };
  const onKey = (e: KeyboardEvent) => {
    if (!inDesktop()) return;
    if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault();
      void showMenu(current());
    }
  };
  node.addEventListener('contextmenu', onContext);
  node.addEventListener('keydown', onKey);
  return {
    update(next: () => MenuEntry[]) {
      current = next;
    },
    destroy() {
      node.removeEventListener('contextmenu', onContext);
      node.removeEventListener('keydown', onKey);
    },
  };
}
