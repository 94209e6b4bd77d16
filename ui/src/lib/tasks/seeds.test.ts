// Titles handed from mail to the tasks view: a stranger's subject is kept as it is shown.
import { describe, expect, test } from 'vitest';
import { createTaskFrom, plannerSeeds, waitForReplyOn } from './seeds.svelte';

describe('a title taken from mail', () => {
  const cases: [string, string, string][] = [
    ['a subject with an override', '[n2] Invoice \u202Efdp.exe', '[n2] Invoice fdp.exe'],
    ['a subject with marks and an isolate', '\u200E\u2067Receipt\u2069 \u200Ffdp.exe\u061C', 'Receipt fdp.exe'],
    ['a subject of direction controls only', ' \u202E\u200F ', 'Follow up'],
  ];
  test.each(cases)('for a task: %s', (_, subject, title) => {
    createTaskFrom(subject, 't1');
    expect(plannerSeeds.taskSeed).toEqual({ title, threadId: 't1' });
  });
  test.each(cases)('for a reply reminder: %s', (_, subject, title) => {
    waitForReplyOn(subject, 't2');
    expect(plannerSeeds.followUpSeed).toEqual({ title, threadId: 't2' });
  });
});
