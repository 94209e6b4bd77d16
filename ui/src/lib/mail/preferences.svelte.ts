// The page's preferences, kept as JSON text under "velmora.settings" in the web view's storage.
import { mailFontById, mailFonts, type MailFont } from '$lib/shell/mailFonts';

export type Preferences = {
  mailFont: string;
  markRead: boolean;
  loadImages: boolean;
  notify: boolean;
  notificationPreview: boolean;
  sound: boolean;
  notchEnabled: boolean;
  notchPreview: boolean;
  dockBadge: boolean;
  signatures: Record<string, string>;
  sidebarHidden: boolean;
};

export const defaultPreferences: Preferences = {
  mailFont: 'inter',
  markRead: true,
  loadImages: false,
  notify: true,
  notificationPreview: false,
  sound: true,
  notchEnabled: true,
  notchPreview: false,
  dockBadge: true,
  signatures: {},
  sidebarHidden: false,
};

const storageKey = 'velmora.settings';

function kind(v: unknown): string {
  return v !== null && typeof v === 'object' ? 'object' : typeof v;
}

/** Preferences from the stored text: a stored member counts only when it has the default's kind. */
export function parsePreferences(text: string | null, fontIds: string[]): Preferences {
  const result = structuredClone(defaultPreferences) as Record<string, unknown>;
  let stored: unknown = {};
  try {
    stored = JSON.parse(text ?? '{}');
  } catch {
    stored = {};
  }
  if (stored !== null && typeof stored === 'object') {
    const s = stored as Record<string, unknown>;
    for (const key of Object.keys(defaultPreferences)) {
      const value = s[key];
      if (value === undefined || value === null) continue;
      if (kind(value) === kind(result[key])) result[key] = value;
    }
  }
  const prefs = result as Preferences;
  if (!fontIds.includes(prefs.mailFont)) prefs.mailFont = 'inter';
  return prefs;
}

function readStored(): string | null {
  try {
    return localStorage.getItem(storageKey);
  } catch {
    return null;
  }
}

export const preferences = $state<Preferences>(
  parsePreferences(
    typeof localStorage === 'undefined' ? null : readStored(),
    mailFonts.map((f) => f.id),
  ),
);

/** Writes the whole record right after a part of the page changed a member. */
export function writePreferences() {
  try {
    localStorage.setItem(storageKey, JSON.stringify($state.snapshot(preferences)));
  } catch {
    // Not remembered this time.
  }
}

export function currentMailFont(): MailFont {
  return mailFontById(preferences.mailFont);
}
