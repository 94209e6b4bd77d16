// The one composition of the main page: opening it (new, reply, forward, saved draft), switching
// its sender, and the three ways out (send, close with the draft saved, discard). The composer
// window shows and edits `mailState.draft`; every change reaches the engine only from here.
import { EngineError, engineRequest, engineSend } from '$lib/engine/client';
import { loadMailboxes } from '$lib/engine/loaders';
import { runReported, unreachableText } from '$lib/engine/report';
import { preferences } from '$lib/mail/preferences.svelte';
import { mailData, mailState } from '$lib/mail/state.svelte';
import type { Account, Address, Attachment, Draft, Message, Thread, ThreadSummary } from '$lib/mail/types';
import { addSignature, foldAddress, formatAddressList, forwardBlock, quoteForReply, swapSignature, withPrefix } from './text';

export const noAccountToSaveText = 'Add an account to save this draft, or discard it.';
export const accountRemovedText = 'That account was removed. Choose another one.';
export const changedWhileSavingText = 'The message changed while it was being saved. Close it again to save the rest.';

// The draft as it stood when the composition opened (or when its sender changed untouched).
let snapshot = '';

export function sendableAccounts(accounts: Account[] = mailData.accounts): Account[] {
  return accounts.filter((a) => a.provider === 'imap');
}

function signatureOf(accountId: string): string {
  return preferences.signatures[accountId] ?? '';
}

function draftText(): string {
  return JSON.stringify(mailState.draft);
}

export function draftChanged(): boolean {
  return draftText() !== snapshot;
}

function hasContent(d: Draft): boolean {
  return d.to !== '' || d.cc !== '' || d.subject !== '' || d.body.trim() !== '';
}

/** The sentence a failed send or save shows in the composer. */
export function composeFailureText(e: unknown): string {
  if (e instanceof EngineError && e.status === 400) return e.message;
  if (e instanceof EngineError && e.status === 404) return accountRemovedText;
  console.warn('compose', e);
  return unreachableText;
}

function reloadMailboxes() {
  void runReported(loadMailboxes);
}

export type ComposeOptions = {
  /** Attachments shown as going with the message (those named by `forwardOf`). */
  forwarding?: Attachment[];
  /** The fields are new text saved nowhere yet: closing the composer untouched still saves them. */
  unsaved?: boolean;
};

/**
 * Opens a new composition with the given fields; an open one is closed (and saved) first.
 * False when the open composition could not be closed: it stays, showing why.
 */
export async function startCompose(fields: Partial<Draft> = {}, options: ComposeOptions = {}): Promise<boolean> {
  if (mailState.composing && (await closeComposer()) !== null) return false;
  const sendable = sendableAccounts();
  const filtered = sendable.find((a) => a.id === mailState.accountId);
  const draft: Draft = {
    accountId: filtered?.id ?? sendable[0]?.id ?? '',
    to: '',
    cc: '',
    subject: '',
    body: '',
  };
  for (const [key, value] of Object.entries(fields)) {
    if (typeof value === 'string') (draft as Record<string, string>)[key] = value;
  }
  if (!draft.draftId) draft.body = addSignature(draft.body, signatureOf(draft.accountId));
  mailState.draft = draft;
  snapshot = options.unsaved ? JSON.stringify({ ...draft, to: '', cc: '', subject: '', body: '' }) : draftText();
  mailState.forwarding = [];
  mailState.composeError = '';
  mailState.composeKey++;
  mailState.composing = true;
  if (options.forwarding) mailState.forwarding = options.forwarding;
  return true;
}

/** Changes the sender and swaps the signature; an untouched draft stays untouched. */
export function switchComposeAccount(accountId: string) {
  const untouched = !draftChanged();
  const d = mailState.draft;
  d.body = swapSignature(d.body, signatureOf(d.accountId), signatureOf(accountId));
  d.accountId = accountId;
  if (untouched) snapshot = draftText();
}

/** Sends the draft; null on success (the composer closes), else the failure text. */
export async function sendDraft(): Promise<string | null> {
  try {
    await engineSend('/send', 'POST', mailState.draft);
  } catch (e) {
    mailState.composeError = composeFailureText(e);
    return mailState.composeError;
  }
  mailState.composing = false;
  reloadMailboxes();
  return null;
}

/**
 * Saves a changed draft that holds something and closes; null when closed, else the failure text.
 * What is typed while the draft is being saved is in no draft yet: the composition then stays
 * open as the continuation of the draft just saved.
 */
export async function closeComposer(): Promise<string | null> {
  const d = mailState.draft;
  if (hasContent(d) && draftChanged()) {
    if (!d.accountId) {
      mailState.composeError = noAccountToSaveText;
      return noAccountToSaveText;
    }
    const sent = draftText();
    let saved: { id?: unknown } | null;
    try {
      saved = await engineSend<{ id?: unknown } | null>('/drafts', 'PUT', JSON.parse(sent));
    } catch (e) {
      mailState.composeError = composeFailureText(e);
      return mailState.composeError;
    }
    reloadMailboxes();
    if (draftText() !== sent) {
      if (typeof saved?.id === 'string') {
        mailState.draft.draftId = saved.id;
        snapshot = JSON.stringify({ ...JSON.parse(sent), draftId: saved.id });
      }
      return changedWhileSavingText;
    }
  }
  mailState.composing = false;
  return null;
}

/** Closes without saving; a draft saved before is deleted at the engine. */
export async function discardDraft(): Promise<void> {
  mailState.composing = false;
  const id = mailState.draft.draftId;
  if (!id) return;
  await runReported(async () => {
    await engineRequest(`/drafts/${encodeURIComponent(id)}`, { method: 'DELETE' });
    await loadMailboxes();
  });
}

async function conversation(id: string): Promise<Thread> {
  if (mailData.thread?.id === id) return mailData.thread;
  return engineRequest<Thread>(`/threads/${encodeURIComponent(id)}`);
}

function referenceMessage(t: Thread): Message | undefined {
  const sent = t.messages.filter((m) => !m.draft);
  return sent[sent.length - 1] ?? t.messages[t.messages.length - 1];
}

function ownAddressOf(t: ThreadSummary): string {
  return mailData.accounts.find((a) => a.id === t.accountId)?.email ?? '';
}

export type ReplyRecipients = { to: Address[]; cc: Address[] };

/**
 * Who a reply to `reference` goes to. A plain reply answers the sender, or the same recipients
 * again when the user wrote it. A reply to all goes to the sender and the To recipients, with the
 * Cc recipients in Cc, each person once and never the user; with nobody else left it is the
 * plain reply. The conversation's participants are not used: they never hold Cc recipients.
 */
export function replyRecipients(reference: Message, all: boolean, ownEmail: string): ReplyRecipients {
  const own = foldAddress(ownEmail);
  const plain = foldAddress(reference.from.email) === own ? reference.to : [reference.from];
  if (!all) return { to: plain, cc: [] };
  const seen = new Set<string>([own]);
  const firstTime = (p: Address) => {
    const key = foldAddress(p.email);
    if (key === '' || seen.has(key)) return false;
    seen.add(key);
    return true;
  };
  const to = [reference.from, ...reference.to].filter(firstTime);
  const cc = reference.cc.filter(firstTime);
  if (to.length > 0) return { to, cc };
  if (cc.length > 0) return { to: cc, cc: [] };
  return { to: plain, cc: [] };
}

/** Everyone on a message: its sender, To and Cc. */
function peopleOn(m: Message): Address[] {
  return [m.from, ...m.to, ...m.cc];
}

/**
 * Everyone on the message a reply to the conversation answers: from its messages where they are
 * here (the open conversation), else as its row carries them.
 */
function answeredPeople(t: ThreadSummary | Thread): Address[] {
  const loaded = 'messages' in t ? t : mailData.thread?.id === t.id ? mailData.thread : null;
  const reference = loaded ? referenceMessage(loaded) : undefined;
  return reference ? peopleOn(reference) : (t.replyPeople ?? []);
}

/**
 * Whether Reply All is offered for a conversation, alike in its row's menu and in the reader:
 * when the message it answers has more than one person on it besides the user, so that a reply
 * to all reaches more than the plain reply (`replyRecipients` keeps each of them once).
 */
export function repliesToMany(t: ThreadSummary | Thread): boolean {
  const own = foldAddress(ownAddressOf(t));
  const others = new Set(answeredPeople(t).map((p) => foldAddress(p.email)).filter((key) => key !== '' && key !== own));
  return others.size > 1;
}

export function replyTo(threadId: string, all: boolean): Promise<void> {
  return runReported(async () => {
    const t = await conversation(threadId);
    const reference = referenceMessage(t);
    if (!reference) return;
    const { to, cc } = replyRecipients(reference, all, ownAddressOf(t));
    await startCompose({
      accountId: t.accountId,
      threadId: t.id,
      to: formatAddressList(to),
      cc: formatAddressList(cc),
      subject: withPrefix('Re:', t.subject),
      body: quoteForReply(reference),
    });
  });
}

export function forwardThread(threadId: string): Promise<void> {
  return runReported(async () => {
    const t = await conversation(threadId);
    const reference = referenceMessage(t);
    if (!reference) return;
    const attachments = reference.attachments.filter((a) => !a.inline);
    const fields: Partial<Draft> = {
      accountId: t.accountId,
      subject: withPrefix('Fwd:', t.subject),
      body: forwardBlock(reference, t.subject),
    };
    if (attachments.length > 0) fields.forwardOf = reference.id;
    await startCompose(fields, attachments.length > 0 ? { forwarding: attachments } : {});
  });
}

/** Reopens a saved draft as it was saved: no signature is added. */
export async function editDraft(message: Message): Promise<void> {
  const open = mailData.thread?.messages.some((m) => m.id === message.id) ? mailData.thread : null;
  const fields: Partial<Draft> = {
    accountId: open?.accountId ?? message.id.slice(0, Math.max(0, message.id.indexOf('/'))),
    to: formatAddressList(message.to),
    cc: formatAddressList(message.cc),
    subject: message.subject,
    body: message.body,
    draftId: message.id,
  };
  if (open && open.messages.some((m) => m.id !== message.id && !m.draft)) fields.threadId = open.id;
  if (message.attachments.length > 0) fields.forwardOf = message.id;
  await startCompose(fields, message.attachments.length > 0 ? { forwarding: message.attachments } : {});
}
