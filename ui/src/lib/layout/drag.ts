// A window drag area: pressing the primary button on its empty parts moves the window.
import { inDesktop, startDrag } from '$lib/shell/desktop';

const interactive = 'button, a, input, textarea, select, [role="button"], [role="menu"], [contenteditable], .selectable';

export function dragArea(node: HTMLElement) {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || !inDesktop()) return;
    if (e.target instanceof Element && e.target.closest(interactive)) return;
    startDrag().catch((err) => console.warn('window drag', err));
  };
  node.addEventListener('mousedown', onDown);
  return { destroy: () => node.removeEventListener('mousedown', onDown) };
}
