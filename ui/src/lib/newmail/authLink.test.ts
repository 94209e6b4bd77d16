// The sign-in links a new-mail card accepts.
import { describe, expect, test } from 'vitest';
import { safeAuthLink } from './authLink';

describe('sign-in links', () => {
  test.each([
    ['domain differs in letter case', { url: 'https://login.example.com/x', domain: 'Login.example.com' }],
    ['port 8443', { url: 'https://login.example.com:8443/x', domain: 'login.example.com' }],
    ['user information', { url: 'https://me@login.example.com/x', domain: 'login.example.com' }],
    ['.local host', { url: 'https://printer.local/x', domain: 'printer.local' }],
    ['numeric IPv4 host', { url: 'https://10.0.0.1/x', domain: '10.0.0.1' }],
    ['next carries an absolute address', { url: 'https://login.example.com/x?next=https://evil.example/', domain: 'login.example.com' }],
    ['redirect starts with //', { url: 'https://login.example.com/x?Redirect=//evil.example', domain: 'login.example.com' }],
    ['callback is javascript', { url: 'https://login.example.com/x?callback=JavaScript:alert(1)', domain: 'login.example.com' }],
    ['plain http', { url: 'http://login.example.com/x', domain: 'login.example.com' }],
    ['control character', { url: 'https://login.example.com/x\u0007', domain: 'login.example.com' }],
    ['encoded control character', { url: 'https://login.example.com/x?code=%0a', domain: 'login.example.com' }],
    ['label starting with a dash', { url: 'https://-login.example.com/x', domain: '-login.example.com' }],
    ['not an object', 'https://login.example.com/x'],
  ])('%s is refused', (_, value) => {
    expect(safeAuthLink(value)).toBeNull();
  });

  test('a relative next path is accepted and the address normalised', () => {
    expect(safeAuthLink({ url: 'https://Login.Example.com:443/a/../magic?next=/inbox', domain: 'login.example.com' })).toEqual({
      url: 'https://login.example.com/magic?next=/inbox',
      domain: 'login.example.com',
    });
  });
});
