// Quitting with a composition that cannot be saved as a draft keeps it for the next start.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import type { Draft } from '$lib/mail/types';
import '$lib/engine/client';
import '$lib/mail/state.svelte';
import './compose';

let stored: Map<string, string>;
let saves: Draft[];
let saveAnswer: { status: number; body: unknown };

beforeEach(() => {
  vi.resetModules();
  stored = new Map();
  saves = [];
  saveAnswer = { status: 400, body: { error: 'This account has no Drafts folder on the server.' } };
  standInPage('http://127.0.0.1:1');
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => void stored.set(k, v),
    removeItem: (k: string) => void stored.delete(k),
  });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.replace('http://127.0.0.1:1', '');
      if (path === '/drafts' && init.method === 'PUT') {
        saves.push(JSON.parse(String(init.body)));
        return new Response(JSON.stringify(saveAnswer.body), { status: saveAnswer.status, headers: { 'Content-Type': 'application/json' } });
      }
      return new Response('[]', { status: 200, headers: { 'Content-Type': 'application/json' } });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

async function page() {
  const state = await import('$lib/mail/state.svelte');
  const compose = await import('./compose');
  const preferences = await import('$lib/mail/preferences.svelte');
  state.mailData.accounts = [{ id: 'a', name: 'A', email: 'a@x', provider: 'imap', color: '' }];
  preferences.preferences.signatures = { a: 'Sig' };
  return { ...state, ...compose };
}

describe('quitting with a composition', () => {
  test('one the server refuses to keep opens again at the next start as it was written, and only once', async () => {
    let p = await page();
    await p.startCompose({ accountId: 'a', to: 'b@example.org', subject: 'Plan' });
    p.mailState.draft.body = 'My words\n\n' + p.mailState.draft.body;
    const written = JSON.stringify(p.mailState.draft);
    await p.saveBeforeQuit();
    expect(saves).toHaveLength(1);

    vi.resetModules();
    p = await page();
    expect(p.mailState.composing).toBe(false);
    expect(await p.reopenKeptComposition()).toBe(true);
    expect(JSON.stringify(p.mailState.draft)).toBe(written);
    // Still saved nowhere: closing it untouched tries to save it.
    saveAnswer = { status: 200, body: { id: 'a/d1' } };
    expect(await p.closeComposer()).toBeNull();
    expect(saves).toHaveLength(2);
    expect(await p.reopenKeptComposition()).toBe(false);
  });

  test('one saved as a draft is not kept', async () => {
    saveAnswer = { status: 200, body: { id: 'a/d1' } };
    const p = await page();
    await p.startCompose({ accountId: 'a', to: 'b@example.org' });
    p.mailState.draft.body = 'saved';
    await p.saveBeforeQuit();
    expect(saves).toHaveLength(1);
    expect(stored.size).toBe(0);
  });
});
