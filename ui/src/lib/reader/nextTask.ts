// Long work on the page's only thread is done in slices with a pause between them, so a click or
// a key press waiting in the queue is handled within a few milliseconds rather than after it.

let channel: MessageChannel | null = null;
const waiting: (() => void)[] = [];

/** Resolves in a new task, after whatever input is already waiting has been handled. */
export function nextTask(): Promise<void> {
  // A message is a new task without the minimum delay nested timers get. It waits its turn behind
  // the page's timers and the frame's loading: a browser's own way to yield runs the work on
  // before them, and a long mail kept the page's timers waiting for over a second.
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => waiting.shift()?.();
  }
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel!.port2.postMessage(null);
  });
}

/** A slice's time budget: `due()` says when the slice has run long enough to pause. */
export function sliceClock(budgetMs = 8): { due: () => boolean; restart: () => void } {
  let start = performance.now();
  return {
    due: () => performance.now() - start >= budgetMs,
    restart: () => {
      start = performance.now();
    },
  };
}
