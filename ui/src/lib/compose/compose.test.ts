import { describe, expect, test } from 'vitest';
import type { Address, Message } from '$lib/mail/types';
import { formatSize } from '$lib/mail/sizes';
import { addSignature, formatAddressList, forwardBlock, quoteForReply, swapSignature, withPrefix } from './text';
import { repliesToMany, replyRecipients } from './compose';
import { mailData } from '$lib/mail/state.svelte';
import type { Account, Thread } from '$lib/mail/types';

const who = (name: string, email: string): Address => ({ name, email });

describe('signatures', () => {
  const block = (s: string) => `\n\n-- \n${s}`;
  const cases: [string, string, string, string][] = [
    ['appended to a new body', '', ' Ann ', block('Ann')],
    ['appended after typed text', 'Hi', 'Ann', 'Hi' + block('Ann')],
    ['above a quote', '\n\nOn x wrote:\n> hi', 'Ann', block('Ann') + '\n\nOn x wrote:\n> hi'],
    ['blank adds nothing', 'Hi', '  ', 'Hi'],
  ];
  test.each(cases)('%s', (_, body, signature, expected) => expect(addSignature(body, signature)).toBe(expected));

  const swaps: [string, string, string, string, string][] = [
    ['replaced in place', 'Hi' + block('Ann'), 'Ann', 'Bob', 'Hi' + block('Bob')],
    ['removed when the new one is blank', 'Hi' + block('Ann'), 'Ann', '', 'Hi'],
    ['an edited signature is left as typed', 'Hi\n\n-- \nAnnie', 'Ann X', 'Bob', 'Hi\n\n-- \nAnnie'],
    ['no old signature appends the new', 'Hi', '', 'Bob', 'Hi' + block('Bob')],
    ['no old signature goes above an untouched quote', '\n\nOn x wrote:', '', 'Bob', block('Bob') + '\n\nOn x wrote:'],
  ];
  test.each(swaps)('swap: %s', (_, body, from, to, expected) => expect(swapSignature(body, from, to)).toBe(expected));
});

describe('quoting and forwarding', () => {
  const m = { body: 'Hello\n\nBye', date: '2026-03-04T10:05:00.000Z', from: who('', 'ann@example.com'), to: [who('Bob', 'bob@example.com'), who('c@example.com', 'c@example.com')] };

  test('every line is quoted, an empty one alone', () => {
    const q = quoteForReply(m, 'en-US');
    expect(q.startsWith('\n\nOn ')).toBe(true);
    expect(q).toMatch(/, ann@example\.com wrote:\n> Hello\n>\n> Bye$/);
  });

  test('the forwarded block names the people and the subject', () => {
    const f = forwardBlock({ ...m, from: who('Ann', 'ann@example.com') }, 'Plans', 'en-US');
    expect(f.split('\n').slice(0, 3)).toEqual(['', '', '---------- Forwarded message ----------']);
    expect(f).toContain('\nFrom: Ann <ann@example.com>\n');
    expect(f).toContain('\nSubject: Plans\nTo: Bob <bob@example.com>, c@example.com\n\nHello\n\nBye');
  });
});

test.each([
  [[who('', 'a@x.org')], 'a@x.org'],
  [[who('a@x.org', 'a@x.org'), who('Bo "B" \\ Z', 'b@x.org')], 'a@x.org, "Bo \\"B\\" \\\\ Z" <b@x.org>'],
  [[who('Bob Baker', 'bob@corp.test'), who('J. O\'Neil-Smith', 'j@x.org'), who('Zoë Ünal', 'z@x.org')], "Bob Baker <bob@corp.test>, J. O'Neil-Smith <j@x.org>, Zoë Ünal <z@x.org>"],
  [[who('Baker, Bob', 'bob@corp.test'), who('Ann (home)', 'a@x.org'), who('Ann  Lee', 'l@x.org'), who(' Ann', 'n@x.org'), who('a@b', 'c@x.org'), who('=?utf-8?q?x?=', 'e@x.org')], '"Baker, Bob" <bob@corp.test>, "Ann (home)" <a@x.org>, "Ann  Lee" <l@x.org>, " Ann" <n@x.org>, "a@b" <c@x.org>, "=?utf-8?q?x?=" <e@x.org>'],
] as [Address[], string][])('address list %#', (list, text) => expect(formatAddressList(list)).toBe(text));

// One way for a size wherever it is shown, the reader's and the composer's alike: one decimal
// below ten of a unit, whole numbers from ten on, and the largest unit the size reaches.
const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;
test.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [KiB, '1.0 KB'],
  [1536, '1.5 KB'],
  [9 * KiB, '9.0 KB'],
  [10 * KiB, '10 KB'],
  [12 * KiB, '12 KB'],
  [1023 * KiB, '1023 KB'],
  [MiB, '1.0 MB'],
  [5.25 * MiB, '5.3 MB'],
  [10 * MiB, '10 MB'],
  [GiB, '1.0 GB'],
  [2 * GiB, '2.0 GB'],
  [25 * GiB, '25 GB'],
  [3000 * GiB, '3000 GB'],
])('size %d → %s', (n, text) => expect(formatSize(n)).toBe(text));

test.each([
  ['Re:', 'Plans', 'Re: Plans'],
  ['Re:', 'RE: Plans', 'RE: Plans'],
  ['Fwd:', 'Fwd: Plans', 'Fwd: Plans'],
  ['Fwd:', 'Re: Plans', 'Fwd: Re: Plans'],
])('prefix %s on %s', (prefix, subject, expected) => expect(withPrefix(prefix, subject)).toBe(expected));

describe('reply recipients', () => {
  const me = 'Me@Example.com';
  const message = (from: Address, to: Address[], cc: Address[] = []): Message => ({
    id: 'acc/1', threadId: 't', from, to, cc, date: '', body: '', attachments: [], subject: 's',
  });
  const ann = who('Ann', 'ann@example.com');
  const bob = who('Bob', 'bob@example.com');
  const cat = who('Cat', 'cat@example.com');
  const own = who('Me', 'me@example.com');
  const shouty = who('Me', 'ME@EXAMPLE.COM');

  // [case, reference message, reply all?, To, Cc]
  const cases: [string, Message, boolean, Address[], Address[]][] = [
    ['a reply answers the sender alone', message(ann, [own], [bob]), false, [ann], []],
    ['a reply to what the user sent goes to its To recipients, not its Cc', message(own, [ann], [bob]), false, [ann], []],
    ['reply all: Cc only', message(ann, [own], [bob]), true, [ann], [bob]],
    ['reply all: To and Cc', message(ann, [own, bob], [cat]), true, [ann, bob], [cat]],
    ['reply all: the user in Cc', message(ann, [bob], [own, cat]), true, [ann, bob], [cat]],
    ['reply all: the user as sender', message(own, [ann], [bob]), true, [ann], [bob]],
    ['reply all leaves out the own address however it is written', message(ann, [shouty, who('', 'Ann@example.com')], [shouty]), true, [ann], []],
    ['reply all names a person in To and Cc once, in To', message(ann, [bob], [who('', 'BOB@example.com'), cat]), true, [ann, bob], [cat]],
    ['reply all to the user alone, with others in Cc, writes to them', message(own, [own], [bob, cat]), true, [bob, cat], []],
    ['reply all with nobody else falls back to the plain reply', message(own, [own]), true, [own], []],
    ['reply all to a message without a sender leaves the missing sender out', message(who('', ''), [own, ann], [who('', ' ')]), true, [ann], []],
  ];
  test.each(cases)('%s', (_, reference, all, to, cc) => expect(replyRecipients(reference, all, me)).toEqual({ to, cc }));

  // Whether "Reply All" is offered: more than one person besides the user.
  const thread = (...messages: Message[]): Thread => ({
    id: 't', accountId: 'acc', mailboxIds: [], subject: 's', snippet: '', participants: [], lastDate: '', unread: false, starred: false, hasAttachments: false, messages,
  });
  const many: [string, Thread, boolean][] = [
    ['one other person', thread(message(ann, [own])), false],
    ['two other people', thread(message(ann, [own], [bob])), true],
    ['a message without a sender to the user and one other', thread(message(who('', ''), [own, ann])), false],
    ['the last message counts, not a draft after it', thread(message(ann, [own], [bob]), { ...message(own, [ann]), draft: true }), true],
  ];
  test.each(many)('reply all is for many: %s', (_, t, expected) => {
    mailData.accounts = [{ id: 'acc', email: me } as Account];
    expect(repliesToMany(t)).toBe(expected);
  });
});
