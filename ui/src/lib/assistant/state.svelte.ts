// The assistant's page-wide state, shared by the message box, the assistant view, the notch relay
// and the calendar view (which keeps what it shows here, so a question asked in the calendar is
// about the calendar the user sees).
import { dayKey } from '$lib/calendar/days';
import type { CalendarSnapshot } from '$lib/calendar/snapshot';
import { engineRequest } from '$lib/engine/client';
import type { AssistantSettings } from '$lib/settings/assistant';
import type { AssistantMode, ChatEntry } from './types';

export const keptMessages = 20;

export const assistantState = $state<{
  prompt: string;
  messages: ChatEntry[];
  busy: boolean;
  settings: AssistantSettings | null;
  error: string;
  popupOpen: boolean;
  expanded: boolean;
  contextPickerOpen: boolean;
  /** "" (the page's account), "all", or an account id. */
  mailSearchAccountId: string;
  calendarSnapshot: CalendarSnapshot | null;
  calendarDate: string;
  calendarView: 'day' | 'week' | 'month';
  assistantSubmit: (() => void | Promise<void>) | null;
  assistantCanSubmit: (() => boolean) | null;
  assistantSubmitLabel: string | null;
  requestedMode: AssistantMode | null;
}>({
  prompt: '',
  messages: [],
  busy: false,
  settings: null,
  error: '',
  popupOpen: false,
  expanded: false,
  contextPickerOpen: false,
  mailSearchAccountId: '',
  calendarSnapshot: null,
  calendarDate: dayKey(new Date()),
  calendarView: 'week',
  assistantSubmit: null,
  assistantCanSubmit: null,
  assistantSubmitLabel: null,
  requestedMode: null,
});

/** Stores a settings record; the search flags follow the assistant's own switch. */
export function applySettings(settings: AssistantSettings) {
  assistantState.settings = {
    ...settings,
    mailboxSearchEnabled: settings.enabled,
    calendarSearchEnabled: settings.enabled,
  };
}

let settingsRequest: Promise<void> | null = null;

/** Loads the settings once; concurrent callers share one request, a failure lets the next try again. */
export function ensureSettings(): Promise<void> {
  if (assistantState.settings) return Promise.resolve();
  if (settingsRequest) return settingsRequest;
  const request = engineRequest<AssistantSettings>('/ai/settings')
    .then((s) => {
      if (!assistantState.settings) applySettings(s);
    })
    .finally(() => {
      if (settingsRequest === request) settingsRequest = null;
    });
  settingsRequest = request;
  return request;
}

/** Configured and switched on: questions can be asked. */
export function assistantReady(settings = assistantState.settings): boolean {
  return !!settings?.configured && !!settings.enabled;
}

/** Automatic task checks may run. */
export function checksActive(settings = assistantState.settings): boolean {
  return assistantReady(settings) && !!settings?.taskRecommendationsEnabled;
}

/** Appends an entry to the conversation, keeping the newest ones. */
export function appendMessage(entry: ChatEntry) {
  assistantState.messages = [...assistantState.messages, entry].slice(-keptMessages);
}
