// Automatic task checks: new mail and conversations of open tasks are handed to the assistant one
// at a time, while the user has switched task suggestions on.
import { engineRequest } from '$lib/engine/client';
import { showNotification } from '$lib/mail/newMail';
import { preferences } from '$lib/mail/preferences.svelte';
import type { NewMail } from '$lib/mail/types';
import { assistantState, checksActive } from './state.svelte';
import {
  isDueSuggestion,
  isTaskLike,
  loadSuggestions,
  loadTaskChecks,
  mergeSuggestions,
  putTaskCheck,
  suggestionStore,
} from './suggestions.svelte';
import type { GenerationReply } from './types';

export const checkFailedText = 'Zorvi could not check new email for tasks.';
export const tickMs = 60_000;
export const notificationTitle = 'Brisel · Suggested next step';
export const privateNotificationBody = 'Zorvi found a possible next step. Open Brisel to review it.';

const quietly = (p: Promise<unknown>) => p.catch(() => {});

export class TaskCheckRunner {
  queue: string[] = [];
  private draining = false;
  private fetching = false;
  private abort: AbortController | null = null;
  private mounted = false;
  private torn = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private readonly listeners: [string, EventListener][] = [];

  private get active() {
    return checksActive(assistantState.settings);
  }

  private enqueue(ids: string[]) {
    for (const id of ids) if (id && !this.queue.includes(id)) this.queue.push(id);
  }

  /** Follows the settings: inactive empties the queue and stops a running check. */
  settingsChanged() {
    if (!assistantState.settings || this.torn) return;
    if (!this.active) {
      this.queue = [];
      this.abort?.abort();
      return;
    }
    void this.drain();
    if (this.mounted) void this.fetchCandidates();
  }

  newMail(notices: NewMail[]) {
    if (!Array.isArray(notices)) return;
    // Ids that arrive before the settings are known wait for them.
    if (!this.active && assistantState.settings) return;
    this.enqueue(notices.filter((n) => n && !n.authLink).map((n) => n.threadId));
    if (this.active) void this.drain();
  }

  async fetchCandidates() {
    if (this.fetching || !this.active || this.torn) return;
    this.fetching = true;
    try {
      const answer = await engineRequest<{ threadIds?: string[] }>('/ai/task-review-candidates');
      if (this.active && !this.torn) {
        this.enqueue(answer?.threadIds ?? []);
        void this.drain();
      }
    } catch {
      // The next tick asks again.
    } finally {
      this.fetching = false;
    }
  }

  private refresh(withSuggestions = false) {
    if (withSuggestions) void quietly(loadSuggestions());
    void quietly(loadTaskChecks());
    void this.fetchCandidates();
  }

  async drain() {
    if (this.draining) return;
    this.draining = true;
    try {
      while (this.queue.length && this.active && !this.torn) {
        const threadId = this.queue.shift() as string;
        suggestionStore.busyThreadId = threadId;
        const abort = new AbortController();
        this.abort = abort;
        try {
          const reply = await engineRequest<GenerationReply>('/ai/generate', {
            method: 'POST',
            body: JSON.stringify({ mode: 'tasks', threadId, automatic: true }),
            signal: abort.signal,
          });
          if (!this.active || this.torn) break;
          this.take(reply ?? {});
        } catch (e) {
          this.queue = [];
          if (!abort.signal.aborted) suggestionStore.error = e instanceof Error && e.message ? e.message : checkFailedText;
          break;
        } finally {
          suggestionStore.busyThreadId = '';
          if (this.abort === abort) this.abort = null;
        }
      }
    } finally {
      this.draining = false;
    }
    if (!this.torn) void quietly(loadTaskChecks());
  }

  private take(reply: GenerationReply) {
    mergeSuggestions(reply.proposals);
    putTaskCheck(reply.taskCheck);
    suggestionStore.error = '';
    window.dispatchEvent(new CustomEvent('brisel:proposals-updated'));
    const due = (reply.proposals ?? []).filter((p) => isTaskLike(p) && isDueSuggestion(p));
    if (due.length && !document.hasFocus() && preferences.notify) {
      const body = preferences.notificationPreview ? due[0].title : privateNotificationBody;
      void showNotification(notificationTitle, body, false);
    }
  }

  mount() {
    const on = (name: string, f: EventListener) => {
      window.addEventListener(name, f);
      this.listeners.push([name, f]);
    };
    on('brisel:new-mail', (e) => this.newMail((e as CustomEvent<NewMail[]>).detail));
    on('brisel:mail-changed', () => this.refresh());
    on('brisel:tasks-updated', () => this.refresh());
    on('focus', () => this.refresh(true));
    this.timer = setInterval(() => this.refresh(), tickMs);
    this.mounted = true;
    this.refresh(true);
    if (assistantState.settings) this.settingsChanged();
  }

  teardown() {
    this.torn = true;
    this.abort?.abort();
    clearInterval(this.timer);
    for (const [name, f] of this.listeners) window.removeEventListener(name, f);
    this.listeners.length = 0;
  }
}
