import { describe, expect, test } from 'vitest';
import { shortcutHelpRows } from './shortcutHelp';

describe('shortcut help', () => {
  test.each([
    { mac: false, composer: false, actions: 6, archive: 'Ctrl+E', last: ['Undo email action', 'Ctrl+Z'] },
    { mac: false, composer: true, actions: 10, archive: 'Ctrl+E', last: ['New message', 'Ctrl+N'] },
    { mac: true, composer: true, actions: 10, archive: '⌘E', last: ['New message', '⌘N'] },
  ])('mac $mac, composer $composer', ({ mac, composer, actions, archive, last }) => {
    const rows = shortcutHelpRows(mac, { composer });
    expect(rows).toHaveLength(actions);
    expect(rows.find((r) => r.action === 'Archive')?.keys).toBe(archive);
    expect([rows.at(-1)?.action, rows.at(-1)?.keys]).toEqual(last);
    expect(rows.some((r) => ['Reply', 'Reply all', 'Forward', 'New message'].includes(r.action))).toBe(composer);
  });

  test('reply all and forward name Shift on Linux', () => {
    const keys = Object.fromEntries(shortcutHelpRows(false, { composer: true }).map((r) => [r.action, r.keys]));
    expect([keys['Reply all'], keys['Forward']]).toEqual(['Ctrl+Shift+R', 'Ctrl+Shift+F']);
  });
});
