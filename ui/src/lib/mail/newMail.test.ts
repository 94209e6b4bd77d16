import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import type { Account, NewMail } from './types';

const notice = (from: string, over: Partial<NewMail> = {}): NewMail => ({
  accountId: 'a',
  threadId: `t-${from}`,
  from,
  subject: `subject ${from}`,
  snippet: `snippet ${from}`,
  ...over,
});
const account = (id: string, name: string): Account => ({ id, name, email: `${id}@x`, provider: 'imap', color: '' });

describe('notification text', () => {
  const cases: { name: string; list: NewMail[]; accounts: Account[]; title: string; body: string }[] = [
    {
      name: 'one notice, one account',
      list: [notice('P')],
      accounts: [account('a', 'Work')],
      title: 'P',
      body: 'subject P\nsnippet P',
    },
    {
      name: 'one notice, two accounts names the account',
      list: [notice('P')],
      accounts: [account('a', 'Work'), account('b', 'Home')],
      title: 'P · Work',
      body: 'subject P\nsnippet P',
    },
    {
      name: 'empty parts are left out',
      list: [notice('P', { subject: '', snippet: 'only this' })],
      accounts: [account('a', 'Work')],
      title: 'P',
      body: 'only this',
    },
    {
      name: 'repeated senders count once',
      list: [notice('P'), notice('Q'), notice('P')],
      accounts: [account('a', 'Work')],
      title: '3 new messages',
      body: 'P and Q',
    },
    {
      name: 'more than two senders',
      list: [notice('P'), notice('Q'), notice('R'), notice('S')],
      accounts: [account('a', 'Work')],
      title: '4 new messages',
      body: 'P, Q and 2 more',
    },
    { name: 'one sender of several', list: [notice('P'), notice('P')], accounts: [], title: '2 new messages', body: 'P' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { newMailNotice } = await import('./newMail');
      expect(newMailNotice(c.list, c.accounts)).toEqual({ title: c.title, body: c.body });
    });
  }
});

describe('new mail from the event stream', () => {
  let focused: boolean;
  let raised: unknown[];
  beforeEach(() => {
    vi.resetModules();
    focused = true;
    raised = [];
    const win = standInPage('http://e', () => focused);
    win.addEventListener('brisel:new-mail', (e) => raised.push((e as CustomEvent).detail));
  });
  afterEach(() => vi.unstubAllGlobals());

  test('sixty notices in one event leave fifty, newest batch first', async () => {
    const { handleNewMail } = await import('./newMail');
    const { mailState } = await import('./state.svelte');
    handleNewMail([notice('old')]);
    handleNewMail(Array.from({ length: 60 }, (_, i) => notice(`n${i}`)));
    expect(mailState.newMail).toHaveLength(50);
    expect(mailState.newMail[0].from).toBe('n0');
    expect(raised).toHaveLength(2);
  });

  test('with the window focused the open conversation is left out', async () => {
    const { handleNewMail } = await import('./newMail');
    const { mailState } = await import('./state.svelte');
    mailState.threadId = 't-P';
    handleNewMail([notice('P'), notice('Q')]);
    expect(mailState.newMail.map((n) => n.from)).toEqual(['Q']);
    focused = false;
    handleNewMail([notice('P')]);
    expect(mailState.newMail.map((n) => n.from)).toEqual(['P', 'Q']);
  });

  test('a notice is kept and passed on as shown: no direction control in its sender, subject, preview or task title', async () => {
    const { handleNewMail } = await import('./newMail');
    const { mailState } = await import('./state.svelte');
    focused = false;
    handleNewMail([
      notice('Bank\u202E moc.evil \u202C', {
        subject: '[n2] Invoice \u202Efdp.exe\u200E',
        snippet: 'Open \u202Efdp.exe\u2066 now',
        contextAction: { kind: 'task', title: '\u061CPay \u200Fnow' },
      }),
      notice('\u2067\u2069'),
    ]);
    const kept = mailState.newMail.map(({ from, subject, snippet, contextAction }) => ({ from, subject, snippet, contextAction }));
    expect(kept).toEqual([
      { from: 'Bank moc.evil', subject: '[n2] Invoice fdp.exe', snippet: 'Open fdp.exe now', contextAction: { kind: 'task', title: 'Pay now' } },
      { from: '(no sender)', subject: 'subject', snippet: 'snippet', contextAction: undefined },
    ]);
    // What other parts of the page take in (the assistant) is the same text.
    expect((raised[0] as { from: string }[]).map((n) => n.from)).toEqual(['Bank moc.evil', '(no sender)']);
  });

  test('an empty list does nothing', async () => {
    const { handleNewMail } = await import('./newMail');
    handleNewMail([]);
    expect(raised).toEqual([]);
  });
});
