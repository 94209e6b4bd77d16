// The main page's side of the panel, apart from the component's timers: the context a panel
// question would share, and the answer to a question asked in the panel.
import { shownText } from '$lib/mail/headers';
import {
  appendMessage,
  applySettings,
  assistantReady,
  assistantState,
  buildAppContext,
  buildCalendarContext,
  buildHistory,
  calendarLabel,
  contextKeyOf,
  currentContextChoice,
  mailScopeAccountIds,
  mergeSuggestions,
  selectedThread,
} from '$lib/assistant';
import type { GenerationReply, GenerationRequest } from '$lib/assistant';
import { engineRequest, engineSend } from '$lib/engine/client';
import { openThread, selectAccount } from '$lib/mail/actions';
import { mailState } from '$lib/mail/state.svelte';
import type { AssistantSettings } from '$lib/settings/assistant';
import type { AIContext, CalendarSearchInfo, ChatReply, ChatRequest, MailSearchInfo, NotchItem } from './types';

export const busyText = 'Zorvi is already answering a message. Wait for it to finish.';
export const assistantOffText = 'Turn on Zorvi in Brisel Settings to chat.';
export const calendarLoadingText = 'Your calendar is still loading. Give it a moment and try again.';
export const replyFailedText = 'Zorvi could not reply. Check Assistant settings in Brisel.';
export const suggestionsReadyText = 'Suggestions are ready for review in Brisel.';
export const hiddenTitleText = 'Selected email';

/** What a question asked in the panel right now would share. */
export function notchAIContext(preview: boolean): AIContext {
  const settings = assistantState.settings;
  const on = !!settings?.enabled;
  const view = mailState.view;
  const choice = currentContextChoice(assistantState.prompt, view);
  const context: AIContext = {
    enabled: assistantReady(settings),
    mailboxSearchEnabled: on,
    calendarSearchEnabled: on,
    searchMail: choice.searchMail,
    includeSelectedEmail: !!choice.threadId,
    includeTasks: choice.includeTasks,
    includeCalendar: choice.includeCalendar,
  };
  if (view === 'calendar' && assistantState.calendarSnapshot) context.calendarContextLabel = calendarLabel();
  const thread = selectedThread();
  if (thread) {
    context.selectedThreadId = thread.id;
    // The panel floats over every other program: the subject shows there only with previews on.
    context.selectedEmailTitle = preview ? shownText(thread.subject ?? '').trim() || '(no subject)' : hiddenTitleText;
  }
  return context;
}

// The engine's coverage records may grow; the desktop program takes only the members it knows,
// so only those are passed on.
export function copyMailSearch(m: MailSearchInfo): MailSearchInfo {
  const out: MailSearchInfo = {
    indexedThreads: m.indexedThreads,
    matchedThreads: m.matchedThreads,
    includedThreads: m.includedThreads,
    truncated: m.truncated,
  };
  if (Array.isArray(m.filters)) out.filters = m.filters.filter((f) => typeof f === 'string');
  if (typeof m.replyHeuristic === 'boolean') out.replyHeuristic = m.replyHeuristic;
  return out;
}

export function copyCalendarSearch(c: CalendarSearchInfo): CalendarSearchInfo {
  return {
    loadedEvents: c.loadedEvents,
    sharedEvents: c.sharedEvents,
    truncated: c.truncated,
    partial: c.partial,
    calendarCount: c.calendarCount,
    start: c.start,
    end: c.end,
  };
}

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : replyFailedText);

/** Answers a panel question through the assistant; never fails, and leaves no busy flag of its own. */
export async function answerPanelQuestion(request: Pick<ChatRequest, 'id' | 'prompt' | 'timeZone'>): Promise<ChatReply> {
  const reply: ChatReply = { id: request.id, text: '', error: '' };
  if (assistantState.busy) return { ...reply, error: busyText };
  let setBusy = false;
  try {
    if (!assistantState.settings) applySettings(await engineRequest<AssistantSettings>('/ai/settings'));
    if (!assistantReady()) return { ...reply, error: assistantOffText };
    const view = mailState.view;
    const prompt = request.prompt;
    const appContext = buildAppContext();
    const choice = currentContextChoice(prompt, view);
    const accountIds = mailScopeAccountIds();
    const calendarContext = choice.includeCalendar && view === 'calendar' ? buildCalendarContext(prompt) : null;
    if (choice.includeCalendar && view === 'calendar' && !calendarContext) return { ...reply, error: calendarLoadingText };
    const key = contextKeyOf(choice, view, accountIds);
    const history = buildHistory(assistantState.messages, key);
    if (assistantState.busy) return { ...reply, error: busyText };
    appendMessage({ role: 'user', text: prompt, contextKey: key });
    assistantState.busy = true;
    setBusy = true;
    const body: GenerationRequest = {
      mode: 'chat',
      appContext,
      instructions: prompt,
      includeTasks: choice.includeTasks,
      includeCalendar: choice.includeCalendar,
    };
    if (history.length) body.history = history;
    if (choice.threadId) body.threadId = choice.threadId;
    if (choice.searchMail) {
      body.searchMail = true;
      if (accountIds.length) body.accountIds = accountIds;
    }
    if (choice.includeCalendar) {
      body.timeZone = request.timeZone;
      if (calendarContext) body.calendarContext = calendarContext;
    }
    const answer = (await engineSend<GenerationReply>('/ai/generate', 'POST', body)) ?? {};
    const proposals = answer.proposals ?? [];
    appendMessage({
      role: 'assistant',
      text: answer.text ?? '',
      contextKey: key,
      sources: answer.sources ?? [],
      recommendationIds: proposals.map((p) => p.id),
      mailSearch: answer.mailSearch,
      calendarSearch: answer.calendarSearch,
    });
    mergeSuggestions(proposals);
    window.dispatchEvent(new CustomEvent('brisel:proposals-updated'));
    reply.text = (answer.text ?? '') + (proposals.length ? `\n\n${suggestionsReadyText}` : '');
    if (answer.mailSearch) reply.mailSearch = copyMailSearch(answer.mailSearch);
    if (answer.calendarSearch) reply.calendarSearch = copyCalendarSearch(answer.calendarSearch);
    return reply;
  } catch (e) {
    return { id: request.id, text: '', error: messageOf(e) };
  } finally {
    if (setBusy) assistantState.busy = false;
  }
}

/** Opens a panel item in the mail window. */
export function openNotchItem(item: NotchItem) {
  if (item.kind === 'mail' && item.threadId) {
    if (item.accountId) selectAccount(item.accountId);
    mailState.view = 'mail';
    openThread(item.threadId);
    return;
  }
  mailState.view = item.kind === 'calendar' ? 'calendar' : 'tasks';
}
