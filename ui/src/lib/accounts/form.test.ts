import { describe, expect, test } from 'vitest';
import { changeSecurity, emptyForm, guessServerHosts } from './form';

describe('server names from the address', () => {
  const cases: [string, string, string, string, string][] = [
    // email, imap before, smtp before → imap after, smtp after
    ['pat@mail.example.net', '', '', 'imap.mail.example.net', 'smtp.mail.example.net'],
    ['pat@ example.org ', '', '', 'imap.example.org', 'smtp.example.org'],
    ['pat@example.org@extra', '', '', 'imap.example.org', 'smtp.example.org'],
    ['pat@example.org', 'in.example.org', '', 'in.example.org', 'smtp.example.org'],
    ['no-at-sign', '', '', '', ''],
    ['pat@', '', '', '', ''],
  ];
  test.each(cases)('%s', (email, imap, smtp, imapAfter, smtpAfter) => {
    const f = emptyForm();
    f.email = email;
    f.imap.host = imap;
    f.smtp.host = smtp;
    guessServerHosts(f);
    expect([f.imap.host, f.smtp.host]).toEqual([imapAfter, smtpAfter]);
  });
});

describe('ports follow the security', () => {
  test('default ports move both ways', () => {
    const f = emptyForm();
    changeSecurity(f, 'imap', 'starttls');
    changeSecurity(f, 'smtp', 'starttls');
    expect([f.imap.port, f.smtp.port]).toEqual([143, 587]);
    changeSecurity(f, 'imap', 'tls');
    changeSecurity(f, 'smtp', 'tls');
    expect([f.imap.port, f.smtp.port]).toEqual([993, 465]);
  });

  test('a typed port survives both changes', () => {
    const f = emptyForm();
    f.imap.port = 1993;
    changeSecurity(f, 'imap', 'starttls');
    changeSecurity(f, 'imap', 'tls');
    expect(f.imap).toEqual({ host: '', port: 1993, security: 'tls' });
  });
});
