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

/** Shows the items as a native menu at a point of the page and runs the chosen one. */
export async function showMenu(entries: MenuEntry[], x: number, y: number) {
  const items: MenuItem[] = entries.map((e, i) =>
    'separator' in e
      ? { separator: true }
      : { id: String(i), text: e.text, enabled: e.enabled ?? true, ...(e.accelerator ? { accelerator: e.accelerator } : {}) },
  );
  try {
    const chosen = await popupMenu(items, x, y);
    if (chosen === null || chosen === undefined) return;
    const entry = entries[Number(chosen)];
    if (entry && !('separator' in entry)) await entry.run();
  } catch (e) {
    console.warn('context menu', e);
  }
}

/** Where a menu opened from the keyboard appears: 8 px right of the element's left edge, at its bottom. */
export function keyboardMenuPoint(rect: Pick<DOMRect, 'left' | 'bottom'>): { x: number; y: number } {
  return { x: rect.left + 8, y: rect.bottom };
}

/**
 * A context menu for an element: in the desktop program the page's own menu gives way to the
 * native one, at the pointer, and on the ContextMenu key and Shift+F10 below the element; in a
 * browser the page's default applies.
 */
export function contextMenu(node: HTMLElement, items: () => MenuEntry[]) {
  let current = items;
  const onContext = (e: MouseEvent) => {
    if (!inDesktop()) return;
    e.preventDefault();
    void showMenu(current(), e.clientX, e.clientY);
  };
  const onKey = (e: KeyboardEvent) => {
    if (!inDesktop()) return;
    if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault();
      const at = keyboardMenuPoint(node.getBoundingClientRect());
      void showMenu(current(), at.x, at.y);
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
