// The assistant's records as the engine answers them and as this page sends them.
import type { SnapshotEvent } from '$lib/calendar/snapshot';
import type { PageView } from '$lib/mail/types';

export type { PageView };

export type AssistantMode = 'chat' | 'brief' | 'tasks' | 'reply' | 'schedule';

export type Source = {
  id: string;
  kind: string;
  title: string;
  threadId?: string;
  accountId?: string;
  taskId?: string;
  calendarId?: string;
  start?: string;
  end?: string;
};

// How much of the mail and of the calendar an answer could see, as the engine reports it; the
// notch page shows the same records.
export type MailSearchInfo = {
  indexedThreads: number;
  matchedThreads: number;
  includedThreads: number;
  truncated: boolean;
  filters?: string[];
  replyHeuristic?: boolean;
};

export type CalendarSearchInfo = {
  loadedEvents: number;
  sharedEvents: number;
  truncated: boolean;
  partial: boolean;
  calendarCount: number;
  start: string;
  end: string;
};

export type ActionStatus = 'completed' | 'confirmation_required' | 'unknown' | 'undone' | 'dismissed';

export type ActionResult = {
  id: string;
  kind: string;
  status: ActionStatus | string;
  message: string;
  title: string;
  accountId: string;
  threadId?: string;
  to?: string;
  cc?: string;
  body?: string;
  start?: string;
  end?: string;
  guests?: string[];
  undoId?: string;
  draftId?: string;
  notify?: boolean;
};

export type ProposalKind = 'task' | 'task_update' | 'task_complete' | 'followup' | 'draft' | 'event';

export type Proposal = {
  id: string;
  kind: ProposalKind | string;
  title: string;
  accountId: string;
  threadId: string;
  source: string;
  payload: Record<string, unknown> | null;
  state: 'pending' | 'approved' | 'dismissed' | string;
  result?: unknown;
  createdAt: string;
  reason?: string;
  evidence?: string;
  deferredUntil?: string;
  version: string;
};

export type TaskCheck = {
  threadId: string;
  status: 'no_action' | 'suggested' | 'failed' | 'not_checked' | string;
  reason?: string;
  checkedAt?: string;
  proposalCount?: number;
};

export type HistoryTurn = { role: 'user' | 'assistant'; text: string; sourceIds?: string[]; proposalIds?: string[] };

export type AppContext = {
  view: PageView;
  timeZone: string;
  mailbox?: string;
  selectedDate?: string;
  calendarView?: string;
};

export type CalendarContext = {
  accountId: string;
  calendarIds: string[];
  start: string;
  end: string;
  events: SnapshotEvent[];
  totalEvents: number;
  truncated: boolean;
  partial: boolean;
};

export type MailContext = { accountId: string; mailboxKey: string; query: string };

export type GenerationRequest = {
  mode: AssistantMode;
  instructions?: string;
  history?: HistoryTurn[];
  threadId?: string;
  searchMail?: boolean;
  accountIds?: string[];
  includeTasks?: boolean;
  includeCalendar?: boolean;
  timeZone?: string;
  calendarContext?: CalendarContext;
  appContext?: AppContext;
  requestId?: string;
  actionAccountId?: string;
  mailContext?: MailContext;
  automatic?: boolean;
};

export type GenerationReply = {
  text?: string;
  sources?: Source[];
  proposals?: Proposal[];
  actions?: ActionResult[];
  taskCheck?: TaskCheck;
  mailSearch?: MailSearchInfo;
  calendarSearch?: CalendarSearchInfo;
};

/** One entry of the chat conversation. */
export type ChatEntry = {
  role: 'user' | 'assistant';
  text: string;
  contextKey: string;
  sources?: Source[];
  actions?: ActionResult[];
  recommendationIds?: string[];
  mailSearch?: MailSearchInfo;
  calendarSearch?: CalendarSearchInfo;
};

/** What a question shares with the assistant. */
export type ContextChoice = {
  threadId: string;
  searchMail: boolean;
  includeTasks: boolean;
  includeCalendar: boolean;
};
