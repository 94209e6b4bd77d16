// The assistant client over a stand-in engine whose answers the test can hold back.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { standInPage } from '$lib/testing/pageStandIn';
import type { CalendarSnapshot, SnapshotEvent } from '$lib/calendar/snapshot';
import type { ChatEntry, Proposal } from './types';
// The modules the tests import afresh are compiled once here, while the file is collected:
// otherwise the first test would pay for compiling them within its own time limit, which a busy
// machine can use up before the test has begun.
import '$lib/engine/loaders';
import '$lib/mail/state.svelte';
import './activity.svelte';
import './calendarContext';
import './context';
import './generate';
import './open';
import './runner.svelte';
import './state.svelte';
import './suggestions.svelte';

type Call = { method: string; path: string; body: any; signal?: AbortSignal; answer: (status: number, body?: unknown) => void };

let calls: Call[];
let hold: (path: string) => boolean;
let answers: Record<string, unknown>;

const json = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

const enabled = { configured: true, enabled: true, taskRecommendationsEnabled: true, writingTone: 'natural' as const };

beforeEach(() => {
  vi.resetModules();
  calls = [];
  hold = () => false;
  answers = {
    '/accounts': [
      { id: 'a', name: 'A', email: 'a@x', provider: 'imap', color: '' },
      { id: 'b', name: 'B', email: 'b@x', provider: 'imap', color: '' },
    ],
    '/mailboxes': [],
    '/ai/task-checks': { checks: [] },
    '/assistant/proposals': { proposals: [] },
    '/ai/task-review-candidates': { threadIds: [] },
    '/ai/generate': { text: 'ok' },
  };
  standInPage('http://127.0.0.1:1');
  vi.stubGlobal(
    'fetch',
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((resolve, reject) => {
          const path = url.replace('http://127.0.0.1:1', '');
          const call: Call = {
            method: init.method ?? 'GET',
            path,
            body: init.body ? JSON.parse(String(init.body)) : undefined,
            signal: init.signal ?? undefined,
            answer: (status, body) => resolve(json(status, body)),
          };
          init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          calls.push(call);
          if (hold(path)) return;
          const bare = path.split('?')[0];
          if (bare in answers) call.answer(200, answers[bare]);
          else if (bare.startsWith('/threads/')) call.answer(200, { id: decodeURIComponent(bare.slice(9)), accountId: 'a', messages: [] });
          else call.answer(404, { error: 'not found' });
        }),
    ),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function load() {
  const mail = await import('$lib/mail/state.svelte');
  const state = await import('./state.svelte');
  const context = await import('./context');
  const calendar = await import('./calendarContext');
  const generate = await import('./generate');
  const activity = await import('./activity.svelte');
  const suggestions = await import('./suggestions.svelte');
  const runner = await import('./runner.svelte');
  const loaders = await import('$lib/engine/loaders');
  await loaders.loadAccounts();
  state.applySettings(enabled);
  return { ...mail, ...state, ...context, ...calendar, ...generate, ...activity, ...suggestions, ...runner };
}

type M = Awaited<ReturnType<typeof load>>;

function openThread(m: M, id: string, accountId = 'a') {
  m.mailState.threadId = id;
  m.mailData.thread = { id, accountId, messages: [] } as never;
}

describe('context choice', () => {
  const cases: [string, string, object][] = [
    ['hello!', 'mail', { searchMail: false, includeTasks: false, includeCalendar: false, threadId: '' }],
    ['what is machine learning?', 'mail', { searchMail: false, includeTasks: false, includeCalendar: false, threadId: '' }],
    ['what is on my calendar today', 'mail', { searchMail: true, includeTasks: false, includeCalendar: true, threadId: 't1' }],
    ['what is on my calendar today', 'calendar', { searchMail: false, includeTasks: false, includeCalendar: true, threadId: '' }],
    ['what is on my calendar today', 'tasks', { searchMail: false, includeTasks: true, includeCalendar: true, threadId: '' }],
    ['what does idempotent mean?', 'mail', { searchMail: false, includeTasks: false, includeCalendar: false, threadId: '' }],
    ['tell me a joke about tasks', 'tasks', { searchMail: false, includeTasks: false, includeCalendar: false, threadId: '' }],
    ["what's next", 'calendar', { searchMail: false, includeTasks: true, includeCalendar: true, threadId: '' }],
    ['reply to the sender', 'tasks', { searchMail: true, includeTasks: true, includeCalendar: false, threadId: '' }],
  ];
  test.each(cases)('%s in the %s view', async (prompt, view, expected) => {
    const m = await load();
    m.mailState.view = view as never;
    openThread(m, 't1');
    expect(m.currentContextChoice(prompt, view as never)).toEqual(expected);
  });

  test('a follow-up in the tasks view keeps the mail search of the answer before it; a first question does not', async () => {
    const m = await load();
    m.mailState.view = 'tasks';
    expect(m.currentContextChoice('move that to tomorrow', 'tasks').searchMail).toBe(false);
    const earlier = m.contextKeyOf({ threadId: '', searchMail: true, includeTasks: true, includeCalendar: false }, 'tasks', []);
    m.assistantState.messages = [{ role: 'assistant', text: 'Done', contextKey: earlier }];
    expect(m.currentContextChoice('move that to tomorrow', 'tasks').searchMail).toBe(true);
    // Another account filter is another place: no previous choice.
    m.mailState.accountId = 'b';
    expect(m.currentContextChoice('move that to tomorrow', 'tasks').searchMail).toBe(false);
  });

  test('the modes about one email choose only that email; nothing is chosen while the assistant is off', async () => {
    const m = await load();
    openThread(m, 't1');
    expect(m.currentContextChoice('Draft a reply', 'assistant', 'reply')).toEqual({
      threadId: 't1',
      searchMail: false,
      includeTasks: false,
      includeCalendar: false,
    });
    m.applySettings({ ...enabled, enabled: false });
    expect(m.currentContextChoice('what is on my calendar today', 'mail').includeCalendar).toBe(false);
  });
});

describe('history', () => {
  const entry = (text: string, key = 'k', role: 'user' | 'assistant' = 'user'): ChatEntry => ({ role, text, contextKey: key });

  test('nine earlier turns in the same context send the eight newest, oldest first', async () => {
    const m = await load();
    const turns = Array.from({ length: 9 }, (_, i) => entry(`turn ${i}`));
    expect(m.buildHistory(turns, 'k').map((t) => t.text)).toEqual(turns.slice(1).map((t) => t.text));
  });

  test('a 5,000-character answer sends its first 4,000 code points and nothing older', async () => {
    const m = await load();
    // Characters outside the basic plane are two UTF-16 units but one code point each.
    const long = '😀'.repeat(5000);
    const sent = m.buildHistory([entry('older'), entry(long, 'k', 'assistant')], 'k');
    expect(sent).toHaveLength(1);
    expect(Array.from(sent[0].text)).toHaveLength(4000);
  });

  test('history stops at another context, drops control characters and caps the ids', async () => {
    const m = await load();
    const answer: ChatEntry = {
      ...entry('a\u0000b\u0007c', 'k', 'assistant'),
      sources: Array.from({ length: 14 }, (_, i) => ({ id: `s${i % 13}`, kind: 'thread', title: '' })),
      recommendationIds: ['p1', 'p1', 'x'.repeat(161), ...Array.from({ length: 9 }, (_, i) => `q${i}`)],
    };
    const sent = m.buildHistory([entry('other', 'other'), entry('   '), answer], 'k');
    expect(sent).toHaveLength(1);
    expect(sent[0].text).toBe('abc');
    expect(sent[0].sourceIds).toHaveLength(12);
    expect(sent[0].proposalIds).toEqual(['p1', 'q0', 'q1', 'q2', 'q3', 'q4', 'q5', 'q6']);
  });
});

describe('chat request ids', () => {
  const ask = (m: M, threadId: string) =>
    m.requestGeneration({ mode: 'chat', instructions: 'summarise this email', threadId, appContext: m.buildAppContext() });

  test('a retry keeps its request id, success clears it, another email gets a new one', async () => {
    const m = await load();
    openThread(m, 't1');
    answers['/ai/generate'] = undefined;
    hold = (p) => p === '/ai/generate';
    const generated = () => calls.filter((c) => c.path === '/ai/generate');

    const first = ask(m, 't1');
    await settle();
    generated()[0].answer(500, { error: 'Brisel AI could not complete this request. Check your connection and try again.' });
    await expect(first).rejects.toThrow('Brisel AI could not complete');

    const retry = ask(m, 't1');
    await settle();
    expect(generated()[1].body.requestId).toBe(generated()[0].body.requestId);
    generated()[1].answer(500, { error: 'again' });
    await expect(retry).rejects.toThrow('again');

    // The same words about another email are a new question, not a replay of the first.
    openThread(m, 't2');
    const other = ask(m, 't2');
    await settle();
    expect(generated()[2].body.requestId).not.toBe(generated()[0].body.requestId);
    expect(generated()[2].body.threadId).toBe('t2');
    generated()[2].answer(200, { text: 'fine' });
    await other;

    const again = ask(m, 't2');
    await settle();
    expect(generated()[3].body.requestId).not.toBe(generated()[2].body.requestId);
    generated()[3].answer(200, { text: 'fine' });
    await again;
  });

  test('an answer with an action of unknown outcome keeps the id for the next attempt', async () => {
    const m = await load();
    const unknown = { id: 'x1', kind: 'send_email', status: 'unknown', message: 'Check it', title: 'Hi', accountId: 'a' };
    answers['/ai/generate'] = { text: 'Tried', actions: [unknown] };
    await ask(m, '');
    await ask(m, '');
    const ids = calls.filter((c) => c.path === '/ai/generate').map((c) => c.body.requestId);
    expect(ids[0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(ids[1]).toBe(ids[0]);
    expect(m.actionActivity.items.map((a) => a.id)).toEqual(['x1']);
  });

  test('a chat request carries the action account and the mail list on screen; other modes go unchanged', async () => {
    const m = await load();
    m.mailState.accountId = 'a';
    m.mailState.query = 'invoice';
    await ask(m, '');
    const chat = calls.find((c) => c.path === '/ai/generate')!.body;
    expect(chat.actionAccountId).toBe('a');
    expect(chat.mailContext).toEqual({ accountId: 'a', mailboxKey: 'inbox', query: 'invoice' });
    await m.requestGeneration({ mode: 'brief' });
    expect(calls.filter((c) => c.path === '/ai/generate')[1].body).toEqual({ mode: 'brief' });
  });
});

describe('app context', () => {
  test('the calendar day falls back to the local day, not the UTC one', async () => {
    // Node reads the zone anew when TZ changes; west of Greenwich the evening is already tomorrow in UTC.
    const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
    const before = env.TZ;
    env.TZ = 'America/New_York';
    try {
      vi.useFakeTimers({ toFake: ['Date'] });
      vi.setSystemTime(new Date('2026-03-14T02:30:00Z'));
      const m = await load();
      m.mailState.view = 'calendar';
      m.assistantState.calendarDate = 'soon';
      expect(m.buildAppContext()).toMatchObject({ view: 'calendar', selectedDate: '2026-03-13', calendarView: 'week' });
    } finally {
      if (before === undefined) delete env.TZ;
      else env.TZ = before;
    }
  });
});

describe('calendar context', () => {
  const ev = (i: number, calendarId: string, summary = `Event ${i}`, start = '2026-03-10T10:00:00Z'): SnapshotEvent => ({
    id: `e${i}`,
    calendarId,
    summary,
    description: '',
    start,
    end: start,
    timeZone: 'UTC',
    location: '',
  });
  const snapshot = (calendarIds: string[], events: SnapshotEvent[]): CalendarSnapshot => ({
    accountId: 'g',
    calendarIds,
    start: '2026-03-09T00:00:00Z',
    end: '2026-03-16T00:00:00Z',
    selectedDate: '2026-03-10',
    view: 'week',
    partial: false,
    events,
  });

  test('60 visible calendars send 50, led by the calendars of the best events, and say truncated', async () => {
    const m = await load();
    const ids = Array.from({ length: 60 }, (_, i) => `c${i}`);
    const ctx = m.buildCalendarContext('dentist', snapshot(ids, [ev(1, 'c59', 'Dentist')]))!;
    expect(ctx.calendarIds).toHaveLength(50);
    expect(ctx.calendarIds[0]).toBe('c59');
    expect(ctx.calendarIds[1]).toBe('c0');
    expect(ctx.truncated).toBe(true);
  });

  test('10 calendars with 100 events send the 40 best ranked and count all 100', async () => {
    const m = await load();
    const ids = Array.from({ length: 10 }, (_, i) => `c${i}`);
    const events = Array.from({ length: 100 }, (_, i) => ev(i, `c${i % 10}`, i === 77 ? 'Board review' : `Event ${i}`, `2026-03-${String(9 + (i % 7)).padStart(2, '0')}T10:00:00Z`));
    const ctx = m.buildCalendarContext('when is the board review', snapshot(ids, events))!;
    expect(ctx.events).toHaveLength(40);
    expect(ctx.events[0].id).toBe('e77');
    // Then the events nearest the selected day.
    expect(ctx.events[1].start.slice(0, 10)).toBe('2026-03-10');
    expect(ctx.totalEvents).toBe(100);
    expect(ctx.truncated).toBe(true);
  });

  test('no snapshot or no calendar gives no context', async () => {
    const m = await load();
    expect(m.buildCalendarContext('x', null)).toBeNull();
    expect(m.buildCalendarContext('x', snapshot([], []))).toBeNull();
  });
});

describe('actions and suggestions', () => {
  const action = (id: string, kind: string, status: string) => ({ id, kind, status, message: `${kind} done`, title: 'T', accountId: 'a' });

  test('action summaries count outcomes in order of first appearance', async () => {
    const m = await load();
    const three = ['1', '2', '3'].map((id) => action(id, 'mark_read', 'completed'));
    expect(m.actionSummaryText([...three, action('4', 'send_email', 'confirmation_required')])).toBe(
      '3 marked as read · 1 need confirmation.',
    );
    expect(m.actionSummaryText([action('5', 'send_email', 'confirmation_required')])).toBe('Ready for your confirmation.');
  });

  test('a recorded result replaces the action in the activity and in the answer that holds it', async () => {
    const m = await load();
    m.assistantState.messages = [
      { role: 'assistant', text: 'Sent?', contextKey: 'k', actions: [action('1', 'send_email', 'confirmation_required'), action('2', 'mark_read', 'completed')] },
    ];
    m.recordAction({ ...action('1', 'send_email', 'dismissed'), message: 'Canceled. Nothing was sent.' });
    expect(m.actionActivity.items[0].status).toBe('dismissed');
    expect(m.assistantState.messages[0].actions![0].status).toBe('dismissed');
    expect(m.assistantState.messages[0].text).toBe('1 canceled · 1 marked as read.');
  });

  const proposal = (id: string, over: Partial<Proposal> = {}): Proposal => ({
    id,
    kind: 'task',
    title: id,
    accountId: 'a',
    threadId: 't1',
    source: 'ai',
    payload: {},
    state: 'pending',
    createdAt: '2026-03-01T00:00:00Z',
    version: 'v1',
    ...over,
  });

  test('a proposal deferred until tomorrow is not due; one deferred until a past time is', async () => {
    const m = await load();
    const now = new Date('2026-03-10T12:00:00Z');
    expect(m.isDueSuggestion(proposal('p', { deferredUntil: '2026-03-11T09:00:00Z' }), now)).toBe(false);
    expect(m.isDueSuggestion(proposal('p', { deferredUntil: '2026-03-10T09:00:00Z' }), now)).toBe(true);
    expect(m.isDueSuggestion(proposal('p', { state: 'approved' }), now)).toBe(false);
  });

  test('a conversation lists its due suggestions and keeps those it listed once they are approved', async () => {
    const m = await load();
    const now = new Date('2026-03-10T12:00:00Z');
    const listed = new Set<string>();
    const of = (items: Proposal[]) => m.listedSuggestions(items, 't1', listed, now).map((p) => p.id);
    const cases: [string, Proposal[], string[]][] = [
      ['due ones of this conversation only', [proposal('due', { threadId: 't1' }), proposal('other', { threadId: 't2' })], ['due']],
      ['put off until tomorrow: not listed', [proposal('later', { threadId: 't1', deferredUntil: '2026-03-11T09:00:00Z' })], []],
      ['approved before it was ever listed: not listed', [proposal('old', { threadId: 't1', state: 'approved' })], []],
      ['listed, then approved: still listed', [proposal('due', { threadId: 't1', state: 'approved' })], ['due']],
      ['listed, then dismissed: gone', [proposal('due', { threadId: 't1', state: 'dismissed' })], []],
    ];
    for (const [name, items, ids] of cases) expect(of(items), name).toEqual(ids);
  });

  test('a change made while the suggestions reload wins; drafts and events stay out', async () => {
    const m = await load();
    m.mergeSuggestions([proposal('p1'), proposal('gone')]);
    hold = (p) => p === '/assistant/proposals';
    const loading = m.loadSuggestions();
    await settle();
    m.putSuggestion(proposal('p1', { state: 'approved' }));
    calls.find((c) => c.path === '/assistant/proposals')!.answer(200, {
      proposals: [proposal('p1'), proposal('p2'), proposal('d1', { kind: 'draft' })],
    });
    await loading;
    expect(m.suggestionStore.items.map((p) => [p.id, p.state])).toEqual([
      ['p1', 'approved'],
      ['p2', 'pending'],
    ]);
  });
});

describe('automatic task checks', () => {
  const notice = (threadId: string, authLink = false) => ({
    accountId: 'a',
    threadId,
    from: 'x',
    subject: 's',
    snippet: '',
    ...(authLink ? { authLink: { url: 'https://example.com/x', domain: 'example.com' } } : {}),
  });

  test('a notice with a sign-in link is not queued for a task check', async () => {
    const m = await load();
    const runner = new m.TaskCheckRunner();
    m.assistantState.settings = null;
    runner.newMail([notice('t1', true), notice('t2'), notice('t2')]);
    expect(runner.queue).toEqual(['t2']);
    m.applySettings(enabled);
    runner.settingsChanged();
    await settle();
    const checks = calls.filter((c) => c.path === '/ai/generate').map((c) => c.body);
    expect(checks).toEqual([{ mode: 'tasks', threadId: 't2', automatic: true }]);
    runner.teardown();
  });

  test('the runner stops when the settings turn inactive', async () => {
    const m = await load();
    const runner = new m.TaskCheckRunner();
    hold = (p) => p === '/ai/generate';
    runner.newMail([notice('t1'), notice('t2'), notice('t3')]);
    await settle();
    const first = calls.find((c) => c.path === '/ai/generate')!;
    expect(m.suggestionStore.busyThreadId).toBe('t1');

    m.applySettings({ ...enabled, taskRecommendationsEnabled: false });
    runner.settingsChanged();
    await settle();
    expect(first.signal?.aborted).toBe(true);
    expect(runner.queue).toEqual([]);
    expect(m.suggestionStore.busyThreadId).toBe('');
    expect(m.suggestionStore.error).toBe('');
    // New mail while off waits for nothing.
    runner.newMail([notice('t4')]);
    await settle();
    expect(calls.filter((c) => c.path === '/ai/generate')).toHaveLength(1);
    runner.teardown();
  });

  test('a failed check empties the queue and reports the engine’s text', async () => {
    const m = await load();
    const runner = new m.TaskCheckRunner();
    hold = (p) => p === '/ai/generate';
    runner.newMail([notice('t1'), notice('t2')]);
    await settle();
    calls.find((c) => c.path === '/ai/generate')!.answer(500, { error: 'Automatic task recommendations are off.' });
    await settle();
    expect(runner.queue).toEqual([]);
    expect(m.suggestionStore.error).toBe('Automatic task recommendations are off.');
    expect(calls.filter((c) => c.path === '/ai/generate')).toHaveLength(1);
    runner.teardown();
  });
});

describe('opening the assistant for an email', () => {
  test('opens the conversation, then the assistant view in the asked mode; bad ids do nothing', async () => {
    const m = await load();
    const { openAssistantFor } = await import('./open');
    await openAssistantFor('x'.repeat(2049), 'tasks');
    expect(calls.some((c) => c.path.startsWith('/threads/'))).toBe(false);
    await openAssistantFor('t9', 'tasks');
    expect(m.mailState.view).toBe('assistant');
    expect(m.mailState.threadId).toBe('t9');
    expect(m.assistantState.requestedMode).toBe('tasks');
  });
});
