import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

let attrs: Record<string, string>;
let stored: Map<string, string>;
let systemDark: boolean;
let listeners: ((e: { matches: boolean }) => void)[];
let windowThemes: unknown[];

beforeEach(() => {
  vi.resetModules();
  attrs = {};
  stored = new Map();
  systemDark = false;
  listeners = [];
  windowThemes = [];
  vi.stubGlobal('document', {
    documentElement: {
      getAttribute: (k: string) => attrs[k] ?? null,
      setAttribute: (k: string, v: string) => void (attrs[k] = v),
    },
  });
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => void stored.set(k, v),
    removeItem: (k: string) => void stored.delete(k),
  });
  vi.stubGlobal('window', {
    matchMedia: () => ({
      get matches() {
        return systemDark;
      },
      addEventListener: (_: string, f: (e: { matches: boolean }) => void) => listeners.push(f),
    }),
    __VELMORA__: {
      invoke: async (command: string, args: { theme: unknown }) => {
        if (command === 'shell:set_window_theme') windowThemes.push(args.theme);
        return null;
      },
    },
  });
});
afterEach(() => vi.unstubAllGlobals());

function systemTurns(dark: boolean) {
  systemDark = dark;
  for (const f of listeners) f({ matches: dark });
}

describe('theme', () => {
  test('a stored dark theme is taken as the choice and fixes the window theme', async () => {
    attrs['data-theme'] = 'dark';
    stored.set('velmora.theme', 'dark');
    const t = await import('./theme.svelte');
    t.initTheme();
    expect(t.theme).toEqual({ current: 'dark', choice: 'dark' });
    expect(windowThemes).toEqual(['dark']);
    systemTurns(false);
    expect(attrs['data-theme']).toBe('dark');
  });

  test('with nothing stored the page follows the system and the window is left to it', async () => {
    attrs['data-theme'] = 'light';
    const t = await import('./theme.svelte');
    t.initTheme();
    expect(windowThemes).toEqual([null]);
    systemTurns(true);
    expect(t.theme.current).toBe('dark');
    expect(attrs['data-theme']).toBe('dark');
    expect(stored.has('velmora.theme')).toBe(false);
  });

  test('the toggle from a dark system stores light and fixes the window to light', async () => {
    attrs['data-theme'] = 'dark';
    systemDark = true;
    const t = await import('./theme.svelte');
    t.initTheme();
    t.toggleTheme();
    expect(stored.get('velmora.theme')).toBe('light');
    expect(windowThemes.at(-1)).toBe('light');
    expect(t.theme.choice).toBe('light');
  });

  test('choosing the system removes the stored value and follows it again', async () => {
    attrs['data-theme'] = 'light';
    const t = await import('./theme.svelte');
    t.initTheme();
    t.chooseTheme('dark');
    systemTurns(false);
    expect(t.theme.current).toBe('dark');
    t.chooseTheme('system');
    expect(stored.has('velmora.theme')).toBe(false);
    expect(t.theme.current).toBe('light');
    expect(windowThemes.at(-1)).toBeNull();
    systemTurns(true);
    expect(t.theme.current).toBe('dark');
  });

  test('storage that fails never stops the theme', async () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    });
    const t = await import('./theme.svelte');
    t.initTheme();
    t.chooseTheme('dark');
    expect(attrs['data-theme']).toBe('dark');
    t.chooseTheme('system');
    expect(attrs['data-theme']).toBe('light');
  });
});
