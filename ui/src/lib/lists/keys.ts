// The mail window's key handler: sidebar, new message and settings keys everywhere; the
// conversation shortcuts only in the mail view with no dialog open.
import { undoLast } from '$lib/mail/optimistic.svelte';
import { preferences, writePreferences } from '$lib/mail/preferences.svelte';
import { mailData, mailState, undoStatus } from '$lib/mail/state.svelte';
import type { ThreadSummary } from '$lib/mail/types';
import { isMac } from '$lib/layout/platform';
import { slots } from '$lib/layout/slots';
import { startCompose } from '$lib/reader/compose';
import { pointer } from './pointer.svelte';
import { runShortcut } from './threadActions';

/** The quick field from which a mail shortcut last ran; any input event forgets it. */
let rememberedField: Element | null = null;

export function forgetShortcutField() {
  rememberedField = null;
}

const quickFieldNames = ['Search messages', 'Message Zorvi'];

function fieldOf(target: EventTarget | null): Element | null {
  if (!(target instanceof Element)) return null;
  return target.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"]), form, dialog');
}

function isQuickField(field: Element): boolean {
  return quickFieldNames.includes(field.getAttribute('aria-label') ?? '');
}

function modalOpen(): boolean {
  if (mailState.composing || mailState.settingsOpen || mailState.addingAccount || mailState.removingAccount) return true;
  return typeof document !== 'undefined' && document.querySelector('dialog[open]:modal') !== null;
}

function find(id: string | null): ThreadSummary | null {
  if (!id) return null;
  return mailData.list.find((t) => t.id === id) ?? null;
}

export function handleWindowKey(e: KeyboardEvent) {
  if (e.defaultPrevented) return;
  const mac = isMac();
  const command = mac ? e.metaKey : e.ctrlKey;
  const key = e.key.toLowerCase();

  const sidebarKeys = mac ? e.metaKey && e.ctrlKey && !e.shiftKey && !e.altKey : e.ctrlKey && e.shiftKey;
  if (sidebarKeys && key === 's') {
    e.preventDefault();
    preferences.sidebarHidden = !preferences.sidebarHidden;
    writePreferences();
    return;
  }
  if (command && !e.shiftKey && !e.altKey && key === 'n') {
    e.preventDefault();
    if (slots.composer) startCompose();
    return;
  }
  if (command && !e.shiftKey && !e.altKey && e.key === ',') {
    e.preventDefault();
    if (slots.settings) mailState.settingsOpen = true;
    return;
  }
  if (mailState.view !== 'mail' || modalOpen()) return;

  const field = fieldOf(e.target);
  const otherCommand = mac ? e.ctrlKey : e.metaKey;
  if (command && key === 'z' && !e.shiftKey && !e.altKey && !otherCommand) {
    if ((field === null || field === rememberedField) && undoStatus.canUndo) {
      e.preventDefault();
      if (!e.repeat) void undoLast();
    }
    return;
  }
  if (field) {
    const quick = isQuickField(field) && command && !e.shiftKey && !e.altKey && ['u', 's', 'e'].includes(key);
    if (!quick) return;
  }
  const hovered = !preferences.sidebarHidden ? find(pointer.threadId) : null;
  if (field && !hovered) return;
  const conversation = hovered ?? find(mailState.threadId) ?? (mailData.thread?.id === mailState.threadId ? mailData.thread : null);
  if (runShortcut(e, conversation, mac)) {
    e.preventDefault();
    rememberedField = field;
  }
}
