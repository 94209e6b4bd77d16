// What the main page tells the notch panel about the open conversation: the panel floats over every
// other program, so its subject reads as the reader shows it, or not at all without previews.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import type { Thread } from '$lib/mail/types';
// Compiled once while the file is collected, not within the first test's time.
import '$lib/assistant';
import '$lib/mail/state.svelte';
import './relay';

const thread = (subject: string): Thread => ({
  id: 't1',
  accountId: 'a1',
  mailboxIds: ['inbox'],
  subject,
  snippet: '',
  participants: [],
  lastDate: '2026-12-01T09:30:00Z',
  unread: false,
  starred: false,
  hasAttachments: false,
  messages: [],
});

beforeEach(() => {
  vi.resetModules();
  standInPage('http://e');
});
afterEach(() => vi.unstubAllGlobals());

describe('the open conversation in the panel', () => {
  const cases: [string, string, boolean, string][] = [
    ['a subject with an override and marks', '\u200E[n2] Invoice \u202Efdp.exe\u061C', true, '[n2] Invoice fdp.exe'],
    ['a subject with isolates left open', '\u2067Receipt\u2066 ', true, 'Receipt'],
    ['a subject of controls only', '\u202B\u202C \u200F', true, '(no subject)'],
    ['an empty subject', '', true, '(no subject)'],
    ['any subject without previews', 'Quarterly numbers', false, 'Selected email'],
  ];
  test.each(cases)('%s', async (_, subject, preview, title) => {
    const { mailData, mailState } = await import('$lib/mail/state.svelte');
    const { notchAIContext } = await import('./relay');
    mailState.view = 'mail';
    mailState.accountId = 'all';
    mailState.threadId = 't1';
    mailData.thread = thread(subject);
    const context = notchAIContext(preview);
    expect(context.selectedThreadId).toBe('t1');
    expect(context.selectedEmailTitle).toBe(title);
  });
});
