// New-mail notices from the event stream, their notifications and the count on the launcher entry.
import { inDesktop, notificationPermission, notify, setBadge } from '$lib/shell/desktop';
import { noSender, previewText, shownText } from './headers';
import { preferences } from './preferences.svelte';
import { mailData, mailState } from './state.svelte';
import type { Account, NewMail } from './types';

const keptNotices = 50;

/**
 * A notice as the page keeps it: its sender, subject, preview and suggested task title as they
 * are shown. Everything made from the notices (notification, card, notch, a task) starts from this.
 */
export function shownNotice(n: NewMail): NewMail {
  const shown = {
    ...n,
    from: shownText(n.from ?? '').trim() || noSender,
    subject: shownText(n.subject ?? '').trim(),
    snippet: previewText(n.snippet),
  };
  if (n.contextAction?.title !== undefined) shown.contextAction = { ...n.contextAction, title: shownText(n.contextAction.title).trim() };
  return shown;
}

/** Title and body of the notification for one event's notices. */
export function newMailNotice(list: NewMail[], accounts: Account[]): { title: string; body: string } {
  const first = list[0];
  const suffix =
    accounts.length > 1 ? ` · ${accounts.find((a) => a.id === first.accountId)?.name ?? first.accountId}` : '';
  if (list.length === 1) {
    return { title: first.from + suffix, body: [first.subject, first.snippet].filter((s) => s).join('\n') };
  }
  const senders = [...new Set(list.map((n) => n.from))];
  let body = senders[0];
  if (senders.length === 2) body = `${senders[0]} and ${senders[1]}`;
  if (senders.length > 2) body = `${senders[0]}, ${senders[1]} and ${senders.length - 2} more`;
  return { title: `${list.length} new messages${suffix}`, body };
}

let permission: Promise<boolean> | null = null;

export function notificationAllowed(): Promise<boolean> {
  if (permission) return permission;
  const asked = (async () => {
    if (inDesktop()) return notificationPermission();
    if (typeof Notification === 'undefined') return false;
    if (Notification.permission === 'granted') return true;
    return (await Notification.requestPermission()) === 'granted';
  })();
  permission = asked.catch((e) => {
    console.warn('notification permission', e);
    permission = null;
    return false;
  });
  return permission;
}

/** Whether the notification was shown; a caller that must not lose the alert keeps it otherwise. */
export async function showNotification(title: string, body: string, sound = true): Promise<boolean> {
  if (!(await notificationAllowed())) return false;
  try {
    if (inDesktop()) {
      await notify(title, body, sound ? 'Ping' : undefined);
    } else {
      const n = new Notification(title, { body, silent: !sound });
      n.onclick = () => window.focus();
    }
    return true;
  } catch (e) {
    permission = null;
    console.warn('notification', e);
    return false;
  }
}

export function handleNewMail(raw: unknown[]) {
  if (!Array.isArray(raw) || raw.length === 0) return;
  const list = (raw as NewMail[]).map(shownNotice);
  window.dispatchEvent(new CustomEvent('brisel:new-mail', { detail: list }));
  const focused = document.hasFocus();
  const stamp = Date.now();
  const fresh = list
    .map((n, i) => ({ ...n, notificationId: `${stamp}-${i}` }))
    .filter((n) => !(focused && n.threadId === mailState.threadId));
  mailState.newMail = [...fresh, ...mailState.newMail].slice(0, keptNotices);
  if (!focused && preferences.notify) {
    const { title, body } = preferences.notificationPreview
      ? newMailNotice(list, mailData.accounts)
      : { title: 'Brisel', body: 'You have new mail.' };
    void showNotification(title, body, preferences.sound);
  }
}

/** Sets the unread count on the launcher icon; 0 removes it. Outside the desktop program nothing. */
export function setLauncherCount(count: number) {
  if (!inDesktop()) return;
  setBadge(count).catch((e) => console.warn('launcher count', e));
}

export function updateLauncherCount() {
  const count = preferences.dockBadge
    ? mailData.mailboxes.filter((m) => m.role === 'inbox').reduce((sum, m) => sum + m.unread, 0)
    : 0;
  setLauncherCount(count);
}

export function clearNewMail() {
  mailState.newMail = [];
}

export function dismissNewMail() {
  mailState.newMail = mailState.newMail.slice(1);
}
