import { describe, expect, test } from 'vitest';
import { isExpectedAddress } from './desktop';

describe('addresses from outside', () => {
  const hosts = ['accounts.example.com'];
  const cases: [string, boolean][] = [
    ['https://accounts.example.com/o/auth?x=1', true],
    ['https://ACCOUNTS.example.com/', true],
    ['http://accounts.example.com/', false],
    ['https://user@accounts.example.com/', false],
    ['https://user:pw@accounts.example.com/', false],
    ['https://accounts.example.com.evil.test/', false],
    ['https://evil.test/?accounts.example.com', false],
    ['https://sub.accounts.example.com/', false],
    ['javascript:alert(1)', false],
    ['mailto:a@accounts.example.com', false],
    ['not a url', false],
  ];
  for (const [url, ok] of cases) {
    test(`${url} is ${ok ? 'opened' : 'refused'}`, () => {
      expect(isExpectedAddress(url, hosts)).toBe(ok);
    });
  }
});
