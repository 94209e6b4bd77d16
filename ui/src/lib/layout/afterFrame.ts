// Work that must not hold up what is about to be drawn waits for the frame to be on screen.

/**
 * Runs `run` once, after the frame being prepared is on screen. A hidden window draws no frames
 * (a mail window closed at once still relays the panel's state), so there it runs at once.
 */
export function afterThisFrame(run: () => void) {
  if (typeof document === 'undefined' || typeof requestAnimationFrame === 'undefined' || document.hidden) {
    setTimeout(run);
    return;
  }
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    document.removeEventListener('visibilitychange', onHidden);
    run();
  };
  const onHidden = () => {
    if (document.hidden) setTimeout(once);
  };
  document.addEventListener('visibilitychange', onHidden);
  requestAnimationFrame(() => setTimeout(once));
}

/** Resolves once the frame being prepared is on screen (see afterThisFrame). */
export function frameShown(): Promise<void> {
  return new Promise((resolve) => afterThisFrame(resolve));
}
