// Reading what a control says when pointed at: its native tooltip (the `title` attribute), or the
// page's own tooltip, which opens a moment after the pointer arrives and leaves with it.

/** The page's own tooltip on show. */
export const shownTooltip = (page) => page.getByRole('tooltip');

/** Points at `control` (disabled ones too) and gives the tooltip it shows. */
export async function tooltipOf(page, control) {
  const title = await control.getAttribute('title');
  if (title !== null) return title;
  await control.hover({ force: true });
  const tip = shownTooltip(page);
  await tip.waitFor();
  return tip.innerText();
}
