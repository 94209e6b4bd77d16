import { describe, expect, test } from 'vitest';
import { defaultPreferences, parsePreferences } from './preferences.svelte';

const fonts = ['inter', 'geist', 'system'];

describe('reading stored preferences', () => {
  const cases: { name: string; stored: string | null; expect: Partial<typeof defaultPreferences> }[] = [
    { name: 'nothing stored gives the defaults', stored: null, expect: {} },
    { name: 'unreadable text gives the defaults', stored: '{not json', expect: {} },
    { name: 'a stored list is not a record', stored: '[1,2]', expect: {} },
    { name: 'values of the right kind are taken', stored: '{"markRead":false,"mailFont":"geist"}', expect: { markRead: false, mailFont: 'geist' } },
    { name: 'values of another kind are ignored', stored: '{"markRead":"no","sound":1}', expect: {} },
    { name: 'null keeps the default', stored: '{"notify":null}', expect: {} },
    { name: 'unknown members are ignored', stored: '{"other":true}', expect: {} },
    { name: 'an object member is taken', stored: '{"signatures":{"a":"Best"}}', expect: { signatures: { a: 'Best' } } },
    { name: 'a list counts as an object', stored: '{"signatures":[]}', expect: { signatures: [] as unknown as Record<string, string> } },
    { name: 'an unknown mail font falls back to Inter', stored: '{"mailFont":"comic"}', expect: { mailFont: 'inter' } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const prefs = parsePreferences(c.stored, fonts);
      expect(prefs).toEqual({ ...defaultPreferences, ...c.expect });
      expect(prefs).not.toHaveProperty('other');
    });
  }

  test('the defaults are copied, not shared', () => {
    const prefs = parsePreferences(null, fonts);
    prefs.signatures.a = 'x';
    expect(defaultPreferences.signatures).toEqual({});
  });
});
