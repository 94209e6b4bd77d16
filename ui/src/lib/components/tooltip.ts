// The page's own tooltip for icon buttons, in place of the `title` attribute. The web view's native
// tooltip of a button removed while hovered can stay on screen, and it opens below the pointer,
// over the next icon of a column; this one goes with its element and sits where it is told.

/**
 * `right`: beside the element, for a column of icons; `below`: under it, or above near the
 * bottom; `above`: over it, or under it near the top, for a control with others right below.
 */
export type TooltipSide = 'right' | 'below' | 'above';

export type TooltipOptions = string | { text: string; side?: TooltipSide };

/** About as long as a native tooltip waits, so passing over a row of icons opens none. */
const showDelayMs = 500;
const gap = 6;
const margin = 4;

export function tooltip(node: HTMLElement, options: TooltipOptions) {
  let { text, side } = normalise(options);
  let tip: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const hide = () => {
    clearTimeout(timer);
    timer = undefined;
    tip?.remove();
    tip = null;
  };
  const show = () => {
    timer = undefined;
    if (!node.isConnected || text === '') return;
    tip = document.createElement('div');
    tip.setAttribute('role', 'tooltip');
    tip.className =
      'pointer-events-none fixed z-[100] max-w-80 rounded-md border border-line bg-float px-2 py-1 text-caption text-ink shadow-float';
    tip.textContent = text;
    document.body.append(tip);
    place(tip, node.getBoundingClientRect(), side);
  };
  const onEnter = () => {
    if (tip || timer !== undefined) return;
    timer = setTimeout(show, showDelayMs);
  };

  node.addEventListener('pointerenter', onEnter);
  node.addEventListener('pointerleave', hide);
  node.addEventListener('pointerdown', hide);
  return {
    update(next: TooltipOptions) {
      ({ text, side } = normalise(next));
      if (tip) {
        tip.textContent = text;
        place(tip, node.getBoundingClientRect(), side);
      }
    },
    destroy() {
      hide();
      node.removeEventListener('pointerenter', onEnter);
      node.removeEventListener('pointerleave', hide);
      node.removeEventListener('pointerdown', hide);
    },
  };
}

function normalise(options: TooltipOptions): { text: string; side: TooltipSide } {
  return typeof options === 'string' ? { text: options, side: 'below' } : { text: options.text, side: options.side ?? 'below' };
}

/** Puts the tip beside or under `anchor`, kept inside the window. */
function place(tip: HTMLElement, anchor: DOMRect, side: TooltipSide) {
  const { width, height } = tip.getBoundingClientRect();
  let left: number;
  let top: number;
  if (side === 'right') {
    left = anchor.right + gap;
    top = anchor.top + (anchor.height - height) / 2;
  } else if (side === 'above') {
    left = anchor.left + (anchor.width - width) / 2;
    top = anchor.top - gap - height;
    if (top < margin) top = anchor.bottom + gap;
  } else {
    left = anchor.left + (anchor.width - width) / 2;
    top = anchor.bottom + gap;
    if (top + height > window.innerHeight - margin) top = anchor.top - gap - height;
  }
  tip.style.left = `${clamp(left, margin, window.innerWidth - margin - width)}px`;
  tip.style.top = `${clamp(top, margin, window.innerHeight - margin - height)}px`;
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));
