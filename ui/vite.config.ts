import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  build: {
    // Fonts and images stay files so the security policy's font-src and img-src 'self' cover them.
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // Some tests wait on real timers of about a second; a busy machine can stretch that past the
    // default 5 s without anything being wrong.
    testTimeout: 30000,
  },
});
