import { askForStartList } from '$lib/engine/startList';

// Rendering happens in the web view alone; no page is rendered on a server or at build time.
export const ssr = false;
export const prerender = false;

// The main page's first list is asked for here, before the page itself has loaded.
export function load({ route }: { route: { id: string | null } }) {
  if (route.id === '/') askForStartList();
}
