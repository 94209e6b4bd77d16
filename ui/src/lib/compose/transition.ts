// How dialogs and the composer enter and leave: a short fade when the system asks for reduced
// motion, else a rise with fading.
import { cubicOut } from 'svelte/easing';
import type { TransitionConfig } from 'svelte/transition';

function reducedMotion(): boolean {
  return typeof matchMedia !== 'undefined' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function dialogTransition(_node: Element): TransitionConfig {
  if (reducedMotion()) return { duration: 150, css: (t) => `opacity: ${t}` };
  return {
    duration: 240,
    easing: cubicOut,
    css: (t, u) => `opacity: ${t}; transform: translateY(${u * 16}px)`,
  };
}
