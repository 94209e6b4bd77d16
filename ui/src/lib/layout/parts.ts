// Parts of the main window that the first list does not need: each is fetched when it is first
// opened, or once the first rows are on screen, whichever comes first. Loading them with the
// window made its module a third of a megabyte, all compiled before the list could show.
import type { Component } from 'svelte';

const loaders = {
  composer: () => import('$lib/compose/Composer.svelte'),
  settings: () => import('$lib/settings/SettingsDialog.svelte'),
  addAccount: () => import('$lib/accounts/AddAccountDialog.svelte'),
  calendar: () => import('$lib/calendar/CalendarView.svelte'),
  tasks: () => import('$lib/tasks/TasksView.svelte'),
  assistant: () => import('$lib/assistant/AssistantView.svelte'),
} satisfies Record<string, () => Promise<{ default: Component }>>;

export type Part = keyof typeof loaders;

export const partFailedText = "This part of Brisel couldn't be loaded. Try opening it again, or restart Brisel if it keeps happening.";

// Parts already loaded are shown at once, without a pause of even one step.
const ready = new Map<Part, Component>();
const pending = new Map<Part, Promise<Component>>();

/** The part's component if it has loaded. */
export function readyPart(part: Part): Component | undefined {
  return ready.get(part);
}

/** Loads the part once; a failure is forgotten, so the next opening asks again. */
export function loadPart(part: Part): Promise<Component> {
  const known = pending.get(part);
  if (known) return known;
  const loading = loaders[part]().then((m) => {
    ready.set(part, m.default);
    return m.default;
  });
  pending.set(part, loading);
  loading.catch(() => pending.delete(part));
  return loading;
}

/** Fetches every part in the background, so opening one later shows it at once. */
export function preloadParts() {
  for (const part of Object.keys(loaders) as Part[]) loadPart(part).catch(() => {});
}
