// Light, dark or the system's choice, remembered under "velmora.theme" and painted before the
// first frame by the page document's own script; this module takes over once the page runs.
import { inDesktop, setWindowTheme } from './desktop';

export type ThemeName = 'light' | 'dark';
export type ThemeChoice = 'system' | ThemeName;

const storageKey = 'velmora.theme';

function rootTheme(): ThemeName {
  if (typeof document === 'undefined') return 'light';
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

export const theme = $state<{ current: ThemeName; choice: ThemeChoice }>({ current: rootTheme(), choice: 'system' });

function stored(): ThemeName | null {
  try {
    const value = localStorage.getItem(storageKey);
    return value === 'light' || value === 'dark' ? value : null;
  } catch {
    return null;
  }
}

function systemPrefers(): ThemeName {
  return typeof window !== 'undefined' && window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

function apply(t: ThemeName, remember: boolean) {
  theme.current = t;
  document.documentElement.setAttribute('data-theme', t);
  if (remember) {
    try {
      localStorage.setItem(storageKey, t);
    } catch {
      // Not remembered; the page still shows the theme.
    }
  }
  if (inDesktop()) {
    const fixed = remember || stored() !== null;
    setWindowTheme(fixed ? t : null).catch((e) => console.error('window theme', e));
  }
}

let following = false;

/** Once, when the main page mounts. */
export function initTheme() {
  const s = stored();
  if (s) theme.choice = s;
  apply(theme.current, false);
  if (following || typeof window === 'undefined' || !window.matchMedia) return;
  following = true;
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
    if (stored() === null) apply(e.matches ? 'dark' : 'light', false);
  });
}

export function chooseTheme(choice: ThemeChoice) {
  theme.choice = choice;
  if (choice === 'system') {
    try {
      localStorage.removeItem(storageKey);
    } catch {
      // Nothing stored to remove.
    }
    apply(systemPrefers(), false);
    return;
  }
  apply(choice, true);
}

export function toggleTheme() {
  chooseTheme(theme.current === 'dark' ? 'light' : 'dark');
}
