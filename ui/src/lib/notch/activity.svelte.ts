// What the notch panel shows besides new mail: the tasks, and the coming day's events of every
// connected calendar account in the calendars chosen for it, with a line when some could not be
// loaded. One instance lives as long as the relay that creates it.
import { accountCalendars, calendarAccounts, rangeEvents } from '$lib/calendar/requests';
import { readCalendarSelection } from '$lib/calendar/selection';
import { preferences } from '$lib/mail/preferences.svelte';
import { loadTaskList } from '$lib/tasks/requests';
import type { Task } from '$lib/tasks/types';
import type { RelayEvent } from './summary';

const windowMs = 86_400_000;
export const reconnectText = 'Activity could not refresh. Open Brisel to reconnect.';
export const partialText = 'Some calendar activity could not be loaded';

export class NotchActivity {
  tasks = $state<Task[]>([]);
  events = $state<RelayEvent[]>([]);
  status = $state('');
  now = $state(Date.now());
  private refreshing = false;
  private destroyed = false;

  /** Loads the tasks and events again, unless the panel is off or a refresh is running. */
  async refresh() {
    this.now = Date.now();
    if (this.refreshing || !preferences.notchEnabled) return;
    this.refreshing = true;
    let failed = false;
    try {
      const list = await loadTaskList();
      if (this.destroyed) return;
      this.tasks = Array.isArray(list) ? list : [];
      window.dispatchEvent(new CustomEvent('brisel:tasks-updated', { detail: this.tasks }));
      const accounts = await calendarAccounts();
      const start = new Date(this.now).toISOString();
      const end = new Date(this.now + windowMs).toISOString();
      const results = await Promise.all(
        accounts
          .filter((a) => a.connected === true)
          .map(async (a) => {
            try {
              const calendars = ((await accountCalendars(a.id)).calendars ?? []).filter((c) => c.eventReadable === true);
              const chosen = readCalendarSelection(a.id);
              const ids = calendars.map((c) => c.id).filter((id) => !chosen || chosen.includes(id));
              if (!ids.length) return { ok: true, partial: false, events: [] as RelayEvent[] };
              const answer = await rangeEvents(a.id, start, end, ids);
              const found = (answer.items ?? []).map((e) => ({ ...e, accountId: a.id }));
              return { ok: true, partial: !!answer.nextPageToken, events: found };
            } catch {
              return { ok: false, partial: false, events: [] as RelayEvent[] };
            }
          }),
      );
      if (this.destroyed) return;
      this.events = results.flatMap((r) => r.events);
      this.status = results.some((r) => !r.ok || r.partial) ? partialText : '';
    } catch {
      failed = true;
    } finally {
      this.refreshing = false;
    }
    if (failed && !this.destroyed) this.status = reconnectText;
  }

  /** Takes the tasks another view reports. */
  takeTasks(list: Task[]) {
    this.tasks = list;
  }

  get ended() {
    return this.destroyed;
  }

  /** After this, answers still on their way change nothing. */
  end() {
    this.destroyed = true;
  }
}
