// Switching the main window's view from the rail. The sidebar folds or unfolds over a moment as
// the view changes, and the view's controls are laid out again at each width it passes through:
// a toolbar wraps onto fewer lines, and what sits below it moves up. A click pressed on a control
// that has moved away before the release reaches neither it nor anything else, so a test acts on
// the view once the sidebar is still.

/**
 * Clicks the rail's button `name` (its text, or a pattern for one that carries a count) and waits
 * until the sidebar has stopped moving.
 */
export async function openView(page, name) {
  await page.getByRole('button', { name, exact: true }).click();
  await sidebarStill(page);
}

/** Waits for the sidebar's change of width, if one is running, to end. */
async function sidebarStill(page) {
  await page.getByTestId('side-column').evaluate(async (side) => {
    // Asking for the animations applies the styles first: a change of width just made is running here.
    for (let running = side.getAnimations(); running.length > 0; running = side.getAnimations()) {
      await Promise.allSettled(running.map((a) => a.finished));
    }
  });
}
