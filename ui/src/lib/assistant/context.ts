// What a question shares with the assistant: the context choice, its key, the history sent with
// it, the screen it was asked from and the mail accounts it searches.
import { dayKey } from '$lib/calendar/days';
import { pageZone } from '$lib/calendar/zones';
import { mailData, mailState } from '$lib/mail/state.svelte';
import type { Thread } from '$lib/mail/types';
import { assistantState } from './state.svelte';
import type { AppContext, AssistantMode, ChatEntry, ContextChoice, HistoryTurn, PageView } from './types';

const nothing: ContextChoice = { threadId: '', searchMail: false, includeTasks: false, includeCalendar: false };

// Each list is matched as whole words: a pattern of alternatives between word boundaries.
const words = (list: string[]) => new RegExp(`\\b(?:${list.join('|')})\\b`);

const greeting = /^(?:hi|hello|hey|thanks|thank you|good morning|good evening)[!. ]*$/;
const creative = /^(?:write|tell me)\s+(?:(?:a|an)\s+)?(?:poem|joke|story)\b/;
const meaning = /^(?:what does|what is|define)\b.*\s(?:mean|meaning|concept)\??$/;
const topic = /^(?:what is|explain)\s+(?:inbox zero|email etiquette|machine learning|artificial intelligence)\??$/;
const generalStart = /^(?:what is|what are|what does|define|explain|how to)\b/;
const personal = words([
  'my', 'our', 'me', 'i', 'we', 'this', 'that', 'here', 'today', 'tomorrow', 'next', 'calendar', 'schedule',
  'inbox', 'email', 'emails', 'task', 'tasks', 'meeting', 'meetings', 'message', 'messages',
]);
const followUpWords = words(['that', 'it', 'those', 'them', 'same', 'instead', 'also', 'make', 'change', 'move', 'explain', 'more detail']);
const mailWords = words(['email', 'e-mail', 'mail', 'inbox', 'message', 'sender', 'conversation', 'reply', 'replied', 'sent', 'owe', 'proposal']);
const taskWords = words([
  'task', 'tasks', 'todo', 'to-do', 'owe', 'action', 'actions', 'next step', 'next steps', 'prioriti\\w*', 'due',
  'deadline', 'complete', 'completed', 'finish', 'finished', 'remind', 'reminder', 'work', 'need to do',
  'should i do', 'what.?s next',
]);
const calendarWords = words([
  'calendar', 'schedule', 'scheduling', 'reschedule', 'book', 'cancel', 'appointment', 'appointments', 'meeting',
  'meetings', 'availability', 'available', 'free time', 'date night', 'event', 'events', 'busy', 'tomorrow', 'today',
  'week', 'day', 'anything on', 'am i free', 'what.?s on',
]);

/** A question about the world rather than about the user's mail, tasks or calendar. */
export function isGeneralQuestion(p: string): boolean {
  return (
    greeting.test(p) ||
    creative.test(p) ||
    meaning.test(p) ||
    topic.test(p) ||
    (generalStart.test(p) && !personal.test(p))
  );
}

export function chooseContext(
  enabled: boolean,
  prompt: string,
  view: PageView,
  mode: AssistantMode,
  selectedThreadId: string,
  previous: ContextChoice | null,
): ContextChoice {
  if (!enabled) return { ...nothing };
  const p = prompt.trim().toLowerCase();
  if (mode === 'chat' && isGeneralQuestion(p)) return { ...nothing };
  if (mode === 'tasks' || mode === 'reply' || mode === 'schedule') return { ...nothing, threadId: selectedThreadId };
  const brief = mode === 'brief';
  const followUp = !!previous && followUpWords.test(p);
  return {
    threadId: view === 'mail' || view === 'assistant' ? selectedThreadId : '',
    searchMail: brief || (view !== 'calendar' && view !== 'tasks') || mailWords.test(p) || (followUp && !!previous?.searchMail),
    includeTasks: brief || view === 'tasks' || taskWords.test(p) || (followUp && !!previous?.includeTasks),
    includeCalendar:
      brief || view === 'calendar' || calendarWords.test(p) || (followUp && !!previous?.includeCalendar),
  };
}

/** The conversation that "this email" means, or null. */
export function selectedThread(): Thread | null {
  if (mailState.view !== 'mail' && mailState.view !== 'assistant') return null;
  const t = mailData.thread;
  if (!t || t.id !== mailState.threadId) return null;
  if (mailState.accountId !== 'all' && mailState.accountId !== t.accountId) return null;
  return t;
}

type KeyRecord = {
  view: string;
  accountId: string;
  threadId: string;
  searchMail: boolean;
  accountIds: string[];
  includeTasks: boolean;
  includeCalendar: boolean;
  calendarKey: string;
};

function readKey(key: string): KeyRecord | null {
  try {
    const k = JSON.parse(key) as KeyRecord;
    return k && typeof k === 'object' ? k : null;
  } catch {
    return null;
  }
}

/** The choice recorded with the newest turn, when that turn was asked in the same place. */
function previousChoice(view: PageView, threadId: string): ContextChoice | null {
  const newest = assistantState.messages[assistantState.messages.length - 1];
  const k = newest ? readKey(newest.contextKey) : null;
  if (!k || k.accountId !== mailState.accountId || k.view !== view || (k.threadId ?? '') !== threadId) return null;
  return { threadId: k.threadId, searchMail: !!k.searchMail, includeTasks: !!k.includeTasks, includeCalendar: !!k.includeCalendar };
}

export function currentContextChoice(prompt: string, view: PageView, mode: AssistantMode = 'chat'): ContextChoice {
  const threadId = selectedThread()?.id ?? '';
  return chooseContext(!!assistantState.settings?.enabled, prompt, view, mode, threadId, previousChoice(view, threadId));
}

/** The visible calendar as part of a context key; "" unless the question is about it. */
function calendarKeyOf(view: PageView, includeCalendar: boolean): string {
  if (!includeCalendar) return '';
  const s = assistantState.calendarSnapshot;
  if (view !== 'calendar' || !s) return 'today';
  return JSON.stringify([s.accountId, s.calendarIds, s.start, s.end]);
}

/** The key that tells whether two turns were asked about the same things. */
export function contextKeyOf(choice: ContextChoice, view: PageView, mailAccountIds: string[]): string {
  return JSON.stringify({
    view,
    accountId: mailState.accountId,
    threadId: choice.threadId || '',
    searchMail: choice.searchMail,
    accountIds: choice.searchMail ? [...mailAccountIds].sort() : [],
    includeTasks: choice.includeTasks,
    includeCalendar: choice.includeCalendar,
    calendarKey: calendarKeyOf(view, choice.includeCalendar),
  });
}

export const historyBudget = 4000;
export const historyTurns = 8;
// eslint-disable-next-line no-control-regex
const controls = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

function distinctIds(ids: (string | undefined)[], limit: number): string[] {
  const out: string[] = [];
  for (const id of ids) {
    if (!id || id.length > 160 || out.includes(id)) continue;
    out.push(id);
    if (out.length === limit) break;
  }
  return out;
}

/** The earlier turns of the same context, newest first back to the budget, sent oldest first. */
export function buildHistory(messages: ChatEntry[], key: string): HistoryTurn[] {
  const turns: HistoryTurn[] = [];
  let budget = historyBudget;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.contextKey !== key || turns.length === historyTurns || budget <= 0) break;
    const points = Array.from(m.text.replace(controls, ''));
    const text = points.slice(0, budget).join('').trim();
    if (!text) continue;
    budget -= Array.from(text).length;
    const turn: HistoryTurn = { role: m.role, text };
    const sourceIds = distinctIds((m.sources ?? []).map((s) => s.id), 12);
    const proposalIds = distinctIds(m.recommendationIds ?? [], 8);
    if (sourceIds.length) turn.sourceIds = sourceIds;
    if (proposalIds.length) turn.proposalIds = proposalIds;
    turns.push(turn);
  }
  return turns.reverse();
}

const roles = ['inbox', 'starred', 'drafts', 'sent', 'archive', 'spam', 'trash'];
const dayPattern = /^\d{4}-\d{2}-\d{2}$/;

export function buildAppContext(): AppContext {
  const view = mailState.view;
  const ctx: AppContext = { view, timeZone: pageZone() };
  if (view === 'mail') {
    const key = mailState.mailboxKey;
    const role = roles.includes(key) ? key : mailData.mailboxes.find((m) => m.id === key)?.role;
    if (role && roles.includes(role)) ctx.mailbox = role;
  } else if (view === 'calendar') {
    // The user's own day, not the UTC one: late in the evening west of Greenwich they differ.
    ctx.selectedDate = dayPattern.test(assistantState.calendarDate) ? assistantState.calendarDate : dayKey(new Date());
    ctx.calendarView = assistantState.calendarView;
  }
  return ctx;
}

/** The accounts a mail search covers; empty means every account. */
export function mailScopeAccountIds(): string[] {
  const pick = assistantState.mailSearchAccountId;
  if (pick === 'all') return [];
  if (pick && mailData.accounts.some((a) => a.id === pick)) return [pick];
  return mailState.accountId === 'all' ? [] : [mailState.accountId];
}
