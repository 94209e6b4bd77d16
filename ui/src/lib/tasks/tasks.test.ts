// Task order and due labels against a local calendar date.
import { describe, expect, test } from 'vitest';
import { dueLabel, taskGroups } from './groups';
import { notesTooLongText, noTaskTitleText, taskFormProblem, titleTooLongText } from './text';
import type { Task } from './types';

const task = (id: string, title: string, dueDate = '', status = 'todo', updatedAt = ''): Task => ({
  id,
  title,
  notes: '',
  status,
  dueDate,
  threadId: '',
  source: 'local',
  updatedAt,
});

describe('task groups', () => {
  const today = '2030-06-15';
  test('overdue, today, upcoming, undated, then completed newest first', () => {
    const groups = taskGroups(
      [
        task('1', 'Zeta', ''),
        task('2', 'Later', '2030-06-20'),
        task('3', 'Bravo', '2030-06-15'),
        task('4', 'Alpha', '2030-06-15'),
        task('5', 'Old', '2030-06-14'),
        task('6', 'Done early', '', 'done', '2030-06-01T10:00:00Z'),
        task('7', 'Done late', '', 'done', '2030-06-10T10:00:00Z'),
        task('8', 'Alpha', ''),
      ],
      today,
    );
    expect(groups.map((g) => [g.id, g.tasks.map((t) => t.id)])).toEqual([
      ['overdue', ['5']],
      ['today', ['4', '3']],
      ['upcoming', ['2']],
      ['unscheduled', ['8', '1']],
      ['completed', ['7', '6']],
    ]);
  });

  test('empty groups are left out', () => {
    expect(taskGroups([task('1', 'a', '2030-06-16')], today).map((g) => g.id)).toEqual(['upcoming']);
  });

  test.each([
    ['2030-06-14', 'todo', /^Overdue · /, 'danger'],
    ['2030-06-14', 'done', /^Overdue · /, 'muted'],
    ['2030-06-15', 'todo', /^Due today$/, 'accent'],
    ['2030-06-16', 'todo', /^Due /, 'muted'],
  ])('due %s (%s)', (due, status, text, tone) => {
    const label = dueLabel(task('1', 'a', due, status), today);
    expect(label?.text).toMatch(text);
    expect(label?.tone).toBe(tone);
  });
});

describe('the task form counts as the engine does', () => {
  // Two UTF-8 bytes a letter: 12,000 of them fit a 20,000-character field and are 24,000 bytes.
  const arabic = (n: number) => '\u0628'.repeat(n);
  test.each([
    ['a title of blanks', '  \u3000 ', '', noTaskTitleText],
    ['a title of 250 Arabic letters between blanks', `  ${arabic(250)}  `, '', ''],
    ['a title of 251 Arabic letters', arabic(251), '', titleTooLongText],
    ['notes of 10,000 Arabic letters (20,000 bytes)', 'Plan', arabic(10_000), ''],
    ['notes of 10,001 Arabic letters', 'Plan', arabic(10_001), notesTooLongText],
    ['notes of 12,000 Arabic letters', 'Plan', arabic(12_000), notesTooLongText],
  ])('%s', (_, title, notes, problem) => {
    expect(taskFormProblem({ title, notes })).toBe(problem);
  });
});
