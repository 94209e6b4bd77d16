// The records that travel between the two pages through the desktop program.

export type NotchKind = 'mail' | 'calendar' | 'task';

export type NotchItem = {
  id: string;
  kind: NotchKind | string;
  title: string;
  detail: string;
  threadId?: string;
  accountId?: string;
  urgent?: boolean;
  startTime?: string;
  endTime?: string;
};

export type AIContext = {
  enabled?: boolean;
  mailboxSearchEnabled: boolean;
  calendarSearchEnabled?: boolean;
  calendarContextLabel?: string | null;
  searchMail: boolean;
  includeSelectedEmail?: boolean;
  selectedThreadId?: string | null;
  selectedEmailTitle?: string | null;
  includeTasks: boolean;
  includeCalendar: boolean;
};

export type Snapshot = {
  items: NotchItem[];
  dueCount: number;
  mailCount: number;
  status: string;
  aiContext?: AIContext | null;
};

export type ContextChoices = {
  searchMail: boolean;
  includeSelectedEmail?: boolean;
  selectedThreadId?: string | null;
  includeTasks: boolean;
  includeCalendar: boolean;
};

export type ChatRequest = {
  id: string;
  prompt: string;
  searchMail: boolean;
  includeSelectedEmail: boolean;
  selectedThreadId?: string;
  includeTasks: boolean;
  includeCalendar: boolean;
  timeZone: string;
};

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

export type ChatReply = {
  id: string;
  text: string;
  error: string;
  mailSearch?: MailSearchInfo | null;
  calendarSearch?: CalendarSearchInfo | null;
};

export type NotchGeometry = { width: number; height: number; handleHeight: number; cameraWidth: number };

export const emptySnapshot = (): Snapshot => ({ items: [], dueCount: 0, mailCount: 0, status: '' });
