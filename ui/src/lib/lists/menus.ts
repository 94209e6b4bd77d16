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
  const stop = menuEvents(node, () => ({ el: node, items: current }));
  return {
    update(next: () => MenuEntry[]) {
      current = next;
    },
    destroy: stop,
  };
}

/**
 * The same menus for the elements matching `selector` inside a container, with one pair of
 * listeners for all of them: a list's rows come and go as it scrolls, and each would otherwise
 * add and remove its own.
 */
export function contextMenuWithin(node: HTMLElement, menu: { selector: string; items: (el: HTMLElement) => MenuEntry[] | null }) {
  let current = menu;
  const stop = menuEvents(node, (target) => {
    const el = target instanceof Element ? target.closest<HTMLElement>(current.selector) : null;
    if (!el || !node.contains(el)) return null;
    return { el, items: () => current.items(el) };
  });
  return {
    update(next: typeof menu) {
      current = next;
    },
    destroy: stop,
  };
}

function menuEvents(node: HTMLElement, pick: (target: EventTarget | null) => { el: Element; items: () => MenuEntry[] | null } | null) {
  const open = (e: Event, at: (el: Element) => { x: number; y: number }) => {
    if (!inDesktop()) return;
    const picked = pick(e.target);
    const entries = picked?.items();
    if (!picked || !entries) return;
    e.preventDefault();
    const { x, y } = at(picked.el);
    void showMenu(entries, x, y);
  };
  const onContext = (e: MouseEvent) => open(e, () => ({ x: e.clientX, y: e.clientY }));
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) open(e, (el) => keyboardMenuPoint(el.getBoundingClientRect()));
  };
  node.addEventListener('contextmenu', onContext);
  node.addEventListener('keydown', onKey);
  return () => {
    node.removeEventListener('contextmenu', onContext);
    node.removeEventListener('keydown', onKey);
  };
}
