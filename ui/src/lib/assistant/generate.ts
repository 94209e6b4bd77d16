// The one way this page asks the assistant: POST /ai/generate. A chat question that may make the
// assistant act carries a request id; asked again after a failure, the same question in the same
// place goes out with the same id, so the engine answers from its receipt instead of acting twice.
import { engineSend } from '$lib/engine/client';
import { refreshAll } from '$lib/engine/loaders';
import { mailState } from '$lib/mail/state.svelte';
import { recordAction } from './activity.svelte';
import { mailScopeAccountIds } from './context';
import { assistantState } from './state.svelte';
import type { GenerationReply, GenerationRequest } from './types';

type Pending = { key: string; body: GenerationRequest };
let pending: Pending | null = null;

/** A random request id; the page may not be a secure context, where randomUUID is missing. */
export function newRequestId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function actionAccount(): string | undefined {
  const pick = assistantState.mailSearchAccountId;
  if (pick === 'all') return undefined;
  const scope = mailScopeAccountIds();
  if (scope.length) return scope[0];
  return mailState.accountId === 'all' ? undefined : mailState.accountId;
}

function mailScope() {
  const pick = assistantState.mailSearchAccountId;
  if (mailState.view !== 'mail' || (pick !== '' && pick !== mailState.accountId)) return undefined;
  return { accountId: mailState.accountId, mailboxKey: mailState.mailboxKey, query: mailState.query };
}

// What a question is about besides its words. Without it, the same words asked about another
// email would be taken for a retry of the first and answered about the first email.
function contextOf(b: GenerationRequest) {
  const c = b.calendarContext;
  return [
    b.appContext?.view ?? '',
    b.threadId ?? '',
    !!b.searchMail,
    [...(b.accountIds ?? [])].sort(),
    !!b.includeTasks,
    !!b.includeCalendar,
    c ? [c.accountId, c.calendarIds, c.start, c.end] : null,
  ];
}

export async function requestGeneration(body: GenerationRequest): Promise<GenerationReply> {
  let sent = body;
  let key = '';
  if (body.mode === 'chat') {
    const account = actionAccount();
    const scope = mailScope();
    key = JSON.stringify([body.instructions ?? '', account ?? '', mailState.accountId, scope ?? null, contextOf(body)]);
    if (pending && pending.key === key) {
      sent = pending.body;
    } else {
      sent = { ...body, requestId: newRequestId() };
      if (account) sent.actionAccountId = account;
      if (scope) sent.mailContext = scope;
      pending = { key, body: sent };
    }
  }
  const reply = (await engineSend<GenerationReply>('/ai/generate', 'POST', sent)) ?? {};
  const actions = reply.actions ?? [];
  if (body.mode === 'chat' && pending?.key === key && !actions.some((a) => a.status === 'unknown')) pending = null;
  for (const a of actions) recordAction(a);
  if (actions.length) {
    window.dispatchEvent(new CustomEvent('brisel:tools-changed'));
    refreshAll().catch(() => {});
  }
  return reply;
}
