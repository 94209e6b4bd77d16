// What clears the error bar: a refresh the page makes on its own never takes away what an action
// of the user's reported, and the next action that succeeds always does.
import { expect, test } from 'vitest';
import { mailState } from '$lib/mail/state.svelte';
import { EngineError } from './client';
import { type ReportedBy, runReported, unreachableText } from './report';

const fails = (text?: string) => () => Promise.reject(text ? new EngineError(text, 500) : new TypeError('fetch'));
const succeeds = () => Promise.resolve();

type Step = [ReportedBy, 'fails' | 'succeeds'];
const cases: { what: string; steps: Step[]; shown: string }[] = [
  {
    what: 'a failed action, then a refresh that succeeds',
    steps: [['action', 'fails'], ['refresh', 'succeeds']],
    shown: 'No room.',
  },
  {
    what: 'a failed action, then an action that succeeds',
    steps: [['action', 'fails'], ['action', 'succeeds']],
    shown: '',
  },
  {
    what: 'a failed refresh, then a refresh that succeeds',
    steps: [['refresh', 'fails'], ['refresh', 'succeeds']],
    shown: '',
  },
  {
    what: 'a failed refresh, then an action that succeeds',
    steps: [['refresh', 'fails'], ['action', 'succeeds']],
    shown: '',
  },
  {
    what: 'a failed action, a failed refresh, then a refresh that succeeds',
    steps: [['action', 'fails'], ['refresh', 'fails'], ['refresh', 'succeeds']],
    shown: '',
  },
  {
    what: 'a failed refresh, a failed action, then a refresh that succeeds',
    steps: [['refresh', 'fails'], ['action', 'fails'], ['refresh', 'succeeds']],
    shown: 'No room.',
  },
];

test.each(cases)('$what', async ({ steps, shown }) => {
  await runReported(succeeds, 'action');
  for (const [by, outcome] of steps) {
    await runReported(outcome === 'succeeds' ? succeeds : by === 'action' ? fails('No room.') : fails(), by);
  }
  expect(mailState.error).toBe(shown);
});

test('a failed refresh shows the sentence for an engine out of reach', async () => {
  await runReported(fails(), 'refresh');
  expect(mailState.error).toBe(unreachableText);
});

test('an action under way when another fails leaves that failure in view when it succeeds', async () => {
  await runReported(succeeds, 'action');
  let finish = () => {};
  const slow = runReported(() => new Promise<void>((resolve) => (finish = resolve)), 'action');
  await runReported(fails('No room.'), 'action');
  finish();
  await slow;
  expect(mailState.error).toBe('No room.');
});
