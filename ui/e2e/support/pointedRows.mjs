// Which conversation row the list draws as the one the pointer is on, and which row is under a
// point of the window: what a user sees as the target of a shortcut, read from the page.

/**
 * The ids of the rows in the list's viewport drawn with a background of their own, other than
 * the selected row's: the row shown as pointed at (none, or one).
 */
export function drawnAsPointed(page) {
  return page.getByTestId('thread-list').evaluate((list) => {
    const view = list.getBoundingClientRect();
    return [...list.querySelectorAll('button[data-thread-id]')]
      .filter((b) => {
        const r = b.getBoundingClientRect();
        if (r.bottom <= view.top || r.top >= view.bottom || b.getAttribute('aria-current') === 'true') return false;
        return getComputedStyle(b).backgroundColor !== 'rgba(0, 0, 0, 0)';
      })
      .map((b) => b.dataset.threadId);
  });
}

/** The id of the row at window point (x, y), or null. */
export function rowAtPoint(page, x, y) {
  return page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button[data-thread-id]')?.dataset.threadId ?? null, [x, y]);
}
