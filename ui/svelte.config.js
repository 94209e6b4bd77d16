import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { withMainPagePreload } from './pagePreload.js';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // Every page is rendered in the web view; the desktop program answers unknown
    // addresses (such as "notch") with this one document.
    adapter: withMainPagePreload(adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }), {
      pages: 'build',
      document: 'index.html',
    }),
    // Absolute asset addresses, so the document works at "/" and at "/notch" alike.
    paths: { relative: false },
    // The icon set's shapes, read from its own files: the package exports each icon only as a
    // component, and the pages draw icons from their shapes (lib/components/icons.ts).
    alias: { $lucide: 'node_modules/@lucide/svelte/dist/icons' },
  },
};

export default config;
