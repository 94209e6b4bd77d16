import { describe, expect, test } from 'vitest';
import { userWroteIn } from './written';

const accounts = [
  { id: 'a1', email: 'ines@example.com' },
  { id: 'a2', email: 'ines@work.example.org' },
];
const from = (email: string, draft = false) => ({ from: { name: '', email }, draft }) as never;

describe('whether the user wrote in a conversation', () => {
  test.each([
    ['only received mail', 'a1', [from('bob@example.com')], false],
    ['a sent message', 'a1', [from('bob@example.com'), from('ines@example.com')], true],
    ['the address in other case and with spaces', 'a1', [from(' Ines@Example.com ')], true],
    ['only a draft of the user', 'a1', [from('ines@example.com', true)], false],
    ['sent from the other account’s address', 'a1', [from('ines@work.example.org')], false],
    ['an account that is not known', 'a9', [from('ines@example.com')], false],
    ['no messages', 'a2', [], false],
  ])('%s', (_what, accountId, messages, expected) => {
    expect(userWroteIn({ accountId, messages }, accounts)).toBe(expected);
  });
});
