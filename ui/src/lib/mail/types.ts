// The mail records as the engine answers them (only the members the pages use).

// `notice`: `error` is news of a running sync (a folder held back, something the server refused),
// not a failed sync; it stands while mail is imported.
export type SyncProgress = { state: 'importing' | 'done' | 'error'; done: number; total: number; error?: string; notice?: boolean };

export type Account = { id: string; name: string; email: string; provider: string; color: string; sync?: SyncProgress };

export type Mailbox = {
  id: string;
  accountId: string;
  name: string;
  role: string | null;
  parentId: string | null;
  unread: number;
  /** False for a server folder that only holds other folders; absent means true. */
  selectable?: boolean;
};

export type Address = { name: string; email: string };

export type Attachment = { name: string; size: number; type: string; cid?: string; hash?: string; inline?: boolean };

export type Message = {
  id: string;
  threadId: string;
  from: Address;
  to: Address[];
  cc: Address[];
  date: string;
  body: string;
  html?: string;
  attachments: Attachment[];
  subject: string;
  draft?: boolean;
};

export type ThreadSummary = {
  id: string;
  accountId: string;
  mailboxIds: string[];
  subject: string;
  snippet: string;
  participants: Address[];
  lastDate: string;
  unread: boolean;
  starred: boolean;
  hasAttachments: boolean;
  /** Everyone on the message a reply answers (its sender, To and Cc); left out when none. */
  replyPeople?: Address[];
};

/** `messagesTag` names the messages as the engine answered them (see `loadOpenThread`). */
export type Thread = ThreadSummary & { messages: Message[]; messagesTag?: string };

export type NewMail = {
  accountId: string;
  threadId: string;
  from: string;
  subject: string;
  snippet: string;
  authLink?: { url: string; domain: string };
  contextAction?: { kind: 'task' | 'reply'; title?: string };
  notificationId?: string;
};

export type Flags = { unread?: boolean; starred?: boolean };

export type Destination = 'archive' | 'trash' | 'inbox';

/** Where the user was looking when an action was taken. */
/** The main window's views: mail, or one of the others in its main area. */
export type PageView = 'mail' | 'calendar' | 'tasks' | 'assistant';

export type Scope = { view: string; accountId: string; mailboxKey: string; query: string };

export type Draft = {
  accountId: string;
  to: string;
  cc: string;
  subject: string;
  body: string;
  threadId?: string;
  draftId?: string;
  forwardOf?: string;
};
