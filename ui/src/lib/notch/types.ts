// The records that travel between the two pages through the desktop program.
import type { CalendarSearchInfo, MailSearchInfo } from '$lib/assistant/types';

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

// The coverage records are the engine's own, passed on as the assistant reads them.
export type { CalendarSearchInfo, MailSearchInfo };

export type ChatReply = {
  id: string;
  text: string;
  error: string;
  mailSearch?: MailSearchInfo | null;
  calendarSearch?: CalendarSearchInfo | null;
};

export type NotchGeometry = { width: number; height: number; handleHeight: number; cameraWidth: number };

export const emptySnapshot = (): Snapshot => ({ items: [], dueCount: 0, mailCount: 0, status: '' });
