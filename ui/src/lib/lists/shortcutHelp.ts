// The rows of the keyboard-shortcut help. A row whose feature is not in this build stays out, so
// the help lists only what works; the features are the same flags that show their buttons.

export type Features = { composer: boolean };
export type HelpRow = { action: string; keys: string };

export function shortcutHelpRows(mac: boolean, has: Features): HelpRow[] {
  const C = mac ? '⌘' : 'Ctrl+';
  const S = mac ? '⇧' : 'Shift+';
  const rows: (HelpRow & { needs?: keyof Features })[] = [
    { action: 'Move between messages', keys: '↑ / ↓' },
    { action: 'Archive', keys: `${C}E` },
    { action: 'Move to Trash', keys: 'Delete' },
    { action: 'Read / unread', keys: `${C}U` },
    { action: 'Star / unstar', keys: `${C}S` },
    { action: 'Undo email action', keys: `${C}Z` },
    { action: 'Reply', keys: `${C}R`, needs: 'composer' },
    { action: 'Reply all', keys: `${C}${S}R`, needs: 'composer' },
    { action: 'Forward', keys: `${C}${S}F`, needs: 'composer' },
    { action: 'New message', keys: `${C}N`, needs: 'composer' },
  ];
  return rows.filter((r) => !r.needs || has[r.needs]).map(({ action, keys }) => ({ action, keys }));
}
