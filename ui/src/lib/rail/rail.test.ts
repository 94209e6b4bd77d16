import { describe, expect, test } from 'vitest';
import { avatarColor, badgeText, initials, nameHue } from './avatar';
import { dueTaskCount, untilAfterMidnight } from './tasks';

describe('avatars', () => {
  const cases: [string, string][] = [
    ['ada lovelace byron', 'AL'],
    ['  Priya   Raman ', 'PR'],
    ['Cher', 'C'],
    ['', ''],
  ];
  test.each(cases)('initials of %j', (name, want) => expect(initials(name)).toBe(want));

  test('the same name always gets the same colour, an own colour wins', () => {
    expect(avatarColor('Ada Okafor')).toBe(avatarColor('Ada Okafor'));
    expect(avatarColor('Ada Okafor')).toBe(`oklch(0.45 0.09 ${nameHue('Ada Okafor')})`);
    expect(nameHue('ab')).toBe((97 * 31 + 98) % 360);
    expect(avatarColor('Ada', '#123456')).toBe('#123456');
  });

  test('badges above 99', () => {
    expect(badgeText(99)).toBe('99');
    expect(badgeText(150)).toBe('99+');
  });
});

describe('tasks badge', () => {
  const now = new Date(2026, 5, 17, 23, 59);
  test('open tasks due today or before count', () => {
    const tasks = [
      { status: 'todo', dueDate: '2026-06-16' },
      { status: 'todo', dueDate: '2026-06-17' },
      { status: 'todo', dueDate: '2026-06-18' },
      { status: 'done', dueDate: '2026-06-10' },
      { status: 'todo', dueDate: null },
      { status: 'todo' },
    ];
    expect(dueTaskCount(tasks, now)).toBe(2);
    expect(dueTaskCount(tasks, new Date(2026, 5, 18, 0, 0, 1))).toBe(3);
  });
  test('the recount comes just after midnight', () => {
    expect(untilAfterMidnight(now)).toBe(60_000 + 100);
  });
});
