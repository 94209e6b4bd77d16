// Rendering happens in the web view alone; no page is rendered on a server or at build time.
export const ssr = false;
export const prerender = false;
