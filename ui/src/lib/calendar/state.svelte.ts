// The calendar view's state and its engine calls: the account and its calendars, the chosen
// calendars, the range shown and its events, the editor, the Google sign-in and the clock. One
// instance lives as long as the view that creates it: the view draws it and calls its actions.
import { untrack } from 'svelte';
import { EngineError } from '$lib/engine/client';
import { engineFailureText } from '$lib/engine/failure';
import { mailState } from '$lib/mail/state.svelte';
import { assistantState } from '$lib/assistant/state.svelte';
import { cancelGoogleFlow, runGoogleSignIn } from '$lib/accounts/google';
import { accountCalendars, calendarAccounts, disconnectCalendar, rangeEvents } from './requests';
import { cacheKey, calendarEventCache } from './cache';
import { addDays, monthOf, occursOn, shiftMonth, visibleDays, type CalendarLayout } from './days';
import { readCalendarSelection, saveCalendarSelection } from './selection';
import { buildSnapshot, visibleRange } from './snapshot';
import type { CalendarAccount, CalendarEvent, CalendarInfo, PaletteEntry } from './types';
import {
  calendarsFailedText,
  connectFailedText,
  disconnectedText,
  disconnectFailedText,
  eventsFailedText,
  reconnectHint,
  refreshedText,
  staleNoticePrefix,
  viewOnlyText,
} from './view';
import { pageZone, zonedParts } from './zones';

// The engine's sentence, or the page's own for an engine it cannot reach.
const failure = engineFailureText;

function publish(snapshot: typeof assistantState.calendarSnapshot) {
  assistantState.calendarSnapshot = snapshot;
}

/**
 * Must be created while a component initialises: the calendars follow the account, and the
 * events follow the account, the range and the selection, for as long as that component lives.
 */
export class CalendarState {
  now = $state(new Date());
  zone = $state(pageZone());
  readonly today = $derived(zonedParts(this.now, this.zone).day);

  accounts = $state<CalendarAccount[]>([]);
  accountId = $state('');
  shownMonth = $state(monthOf(zonedParts(new Date(), pageZone()).day));
  selectedDay = $state(zonedParts(new Date(), pageZone()).day);
  layout = $state<CalendarLayout>('month');
  calendars = $state<CalendarInfo[]>([]);
  palette = $state<PaletteEntry[]>([]);
  /** The account whose calendars are loaded; events are asked for only once they are. */
  loadedAccount = $state('');
  selection = $state<string[]>([]);
  events = $state<CalendarEvent[]>([]);
  partial = $state(false);
  error = $state('');
  notice = $state('');
  staleNotice = $state('');
  creating = $state(false);
  editing = $state<CalendarEvent | null>(null);
  loadingCalendars = $state(false);
  loadingEvents = $state(false);
  connecting = $state(false);

  readonly account = $derived(this.accounts.find((a) => a.id === this.accountId));
  readonly connected = $derived(!!this.account?.connected);
  readonly days = $derived(visibleDays(this.selectedDay, this.layout, this.shownMonth));
  readonly readable = $derived(this.calendars.filter((c) => c.eventReadable));
  readonly writableCalendars = $derived(this.calendars.filter((c) => c.writable));
  readonly defaultCalendar = $derived(this.writableCalendars.find((c) => c.primary) ?? this.writableCalendars[0]);
  readonly shown = $derived(this.events.filter((e) => e.status !== 'cancelled' && this.selection.includes(e.calendarId)));
  readonly dayEvents = $derived(this.shown.filter((e) => occursOn(e, this.selectedDay)));
  readonly todayVisible = $derived(this.days.includes(this.today));
  readonly nowMinute = $derived(zonedParts(this.now, this.zone).minuteOfDay);

  // For this view's life: each account's last selection and the calendars seen at its last load.
  private remembered = new Map<string, string[]>();
  private known = new Map<string, string[]>();
  private calendarLoad = 0;
  private calendarsFor = '';
  private eventLoad = 0;
  private alive = true;
  private flowId = '';

  constructor() {
    // Calendars follow the account and whether it is connected.
    $effect(() => {
      void this.accountId;
      void this.connected;
      untrack(() => void this.loadCalendars());
    });

    // Events follow the account, the range and the selection.
    $effect(() => {
      void this.accountId;
      void this.connected;
      void this.shownMonth;
      void this.selectedDay;
      void this.layout;
      void this.loadedAccount;
      void this.selection.join('\n');
      untrack(() => void this.loadEvents());
    });

    $effect(() => {
      assistantState.calendarDate = this.selectedDay;
      assistantState.calendarView = this.layout;
    });
  }

  /** Loads the accounts and starts the clock; the function returned ends both and any sign-in. */
  start(): () => void {
    assistantState.calendarView = this.layout;
    void this.loadAccounts();
    const onTools = () => void this.loadEvents();
    window.addEventListener('brisel:tools-changed', onTools);
    // The current-time line and "today" follow the clock and a change of the system's zone.
    let timer: ReturnType<typeof setTimeout>;
    const everyMinute = () => {
      const t = new Date();
      timer = setTimeout(
        () => {
          this.now = new Date();
          this.zone = pageZone();
          everyMinute();
        },
        60_000 - (t.getSeconds() * 1000 + t.getMilliseconds()) + 30,
      );
    };
    everyMinute();
    return () => {
      this.alive = false;
      clearTimeout(timer);
      window.removeEventListener('brisel:tools-changed', onTools);
      if (this.flowId) void cancelGoogleFlow(this.flowId);
      this.flowId = '';
      publish(null);
    };
  }

  async loadAccounts() {
    try {
      const list = await calendarAccounts();
      if (!this.alive) return;
      this.accounts = list;
      if (!list.some((a) => a.id === this.accountId)) {
        const filtered = list.find((a) => a.id === mailState.accountId);
        this.accountId = filtered?.id ?? list[0]?.id ?? '';
      }
    } catch (e) {
      if (this.alive) this.error = failure(e, 'Could not load calendar accounts.');
    }
  }

  async loadCalendars() {
    const load = ++this.calendarLoad;
    const id = this.accountId;
    const reload = id !== '' && (id === this.loadedAccount || id === this.calendarsFor);
    if (!reload) {
      this.loadedAccount = '';
      this.calendars = [];
      this.palette = [];
      this.events = [];
      this.partial = false;
      publish(null);
      this.selection = this.remembered.get(id) ?? [];
    }
    this.error = '';
    if (!id || !this.connected) {
      if (id) calendarEventCache.drop(id);
      this.calendars = [];
      this.palette = [];
      this.selection = [];
      this.events = [];
      publish(null);
      this.staleNotice = '';
      this.loadingCalendars = false;
      this.loadingEvents = false;
      return;
    }
    this.loadingCalendars = true;
    this.calendarsFor = id;
    try {
      const answer = await accountCalendars(id);
      if (load !== this.calendarLoad || !this.alive) return;
      const list = answer?.calendars ?? [];
      const stored = readCalendarSelection(id);
      const base = stored ?? this.remembered.get(id) ?? (reload ? this.selection : undefined) ?? list.filter((c) => c.eventReadable).map((c) => c.id);
      const before = this.known.get(id);
      // Calendars added in Google since the last load appear selected; unreadable ones drop out.
      const next = list.filter((c) => c.eventReadable && (base.includes(c.id) || (before !== undefined && !before.includes(c.id)))).map((c) => c.id);
      this.calendars = list;
      this.palette = answer?.eventColors ?? [];
      this.selection = next;
      this.remembered.set(id, next);
      this.known.set(id, list.map((c) => c.id));
      if (stored) saveCalendarSelection(id, next);
      this.loadedAccount = id;
    } catch (e) {
      if (load === this.calendarLoad && this.alive) this.error = failure(e, calendarsFailedText);
    } finally {
      if (load === this.calendarLoad) {
        this.loadingCalendars = false;
        this.calendarsFor = '';
      }
    }
  }

  private currentKey(): string {
    const range = visibleRange(visibleDays(this.selectedDay, this.layout, this.shownMonth));
    return cacheKey(this.accountId, this.selection, range.start, range.end);
  }

  private snapshotOf(list: CalendarEvent[], isPartial: boolean) {
    return buildSnapshot({
      accountId: this.accountId,
      calendarIds: this.selection,
      days: visibleDays(this.selectedDay, this.layout, this.shownMonth),
      selectedDate: this.selectedDay,
      view: this.layout,
      partial: isPartial,
      events: list,
      zone: this.zone,
    });
  }

  async loadEvents() {
    const load = ++this.eventLoad;
    this.error = '';
    this.staleNotice = '';
    publish(null);
    const id = this.accountId;
    if (!id || !this.connected || this.loadedAccount !== id || this.selection.length === 0) {
      this.events = [];
      this.partial = false;
      this.loadingEvents = false;
      return;
    }
    this.loadingEvents = true;
    const range = visibleRange(visibleDays(this.selectedDay, this.layout, this.shownMonth));
    const key = cacheKey(id, this.selection, range.start, range.end);
    const cached = calendarEventCache.read(key, Date.now());
    if (cached) {
      this.events = cached.events;
      this.partial = cached.partial;
      publish(this.snapshotOf(cached.events, cached.partial));
    } else this.events = [];
    try {
      const answer = await rangeEvents(id, range.start, range.end, this.selection);
      if (load !== this.eventLoad || !this.alive || this.accountId !== id || this.currentKey() !== key) return;
      this.events = answer?.items ?? [];
      this.partial = !!answer?.nextPageToken;
      publish(this.snapshotOf(this.events, this.partial));
      calendarEventCache.write(key, id, this.events, this.partial, Date.now());
    } catch (e) {
      if (load !== this.eventLoad || !this.alive || this.currentKey() !== key) return;
      const own = e instanceof EngineError && e.message ? e.message : '';
      const message = (own || eventsFailedText).slice(0, 180);
      const saved = calendarEventCache.read(key, Date.now());
      if (saved) {
        this.events = saved.events;
        this.partial = saved.partial;
        this.staleNotice = staleNoticePrefix + message;
      } else this.error = own ? message : message + reconnectHint;
    } finally {
      if (load === this.eventLoad) this.loadingEvents = false;
    }
  }

  /** Moves the range one month, week or day. */
  step(direction: 1 | -1) {
    publish(null);
    if (this.layout === 'month') {
      this.selectedDay = shiftMonth(this.selectedDay, direction);
    } else {
      this.selectedDay = addDays(this.selectedDay, direction * (this.layout === 'week' ? 7 : 1));
    }
    this.shownMonth = monthOf(this.selectedDay);
  }

  goToday() {
    publish(null);
    this.selectedDay = this.today;
    this.shownMonth = monthOf(this.today);
  }

  chooseDay(key: string) {
    publish(null);
    this.selectedDay = key;
    if (this.layout !== 'month') this.shownMonth = monthOf(key);
  }

  chooseLayout(next: CalendarLayout) {
    publish(null);
    this.layout = next;
    this.shownMonth = monthOf(this.selectedDay);
  }

  toggleCalendar(id: string, on: boolean) {
    const accountId = this.accountId;
    this.selection = on ? [...this.selection.filter((c) => c !== id), id] : this.selection.filter((c) => c !== id);
    this.remembered.set(accountId, this.selection);
    saveCalendarSelection(accountId, this.selection);
    window.dispatchEvent(new CustomEvent('brisel:calendar-selection-changed', { detail: { accountId, calendarIds: [...this.selection] } }));
  }

  isWritable(e: CalendarEvent): boolean {
    return !!this.calendars.find((c) => c.id === e.calendarId)?.writable;
  }

  calendarName(e: CalendarEvent): string {
    return this.calendars.find((c) => c.id === e.calendarId)?.summary || 'Calendar';
  }

  /** Opens an event in the editor, or says why it cannot be changed here. */
  openEvent(e: CalendarEvent) {
    if (!this.isWritable(e)) {
      this.notice = viewOnlyText;
      return;
    }
    this.editing = e;
  }

  closeEditor() {
    this.creating = false;
    this.editing = null;
  }

  /** The editor saved its event: say so and show the range again with it. */
  saved() {
    this.notice = this.editing ? 'Event updated in Google Calendar.' : 'Event saved in Google Calendar.';
    this.editing = null;
    this.creating = false;
    void this.loadEvents();
  }

  /** Connects Google Calendar to the account, or asks again for the permissions it lacks. */
  async connect() {
    if (!this.accountId || this.connecting) return;
    this.connecting = true;
    this.error = '';
    try {
      await runGoogleSignIn({
        alive: () => this.alive,
        track: (id) => (this.flowId = id),
        body: { calendarAccountId: this.accountId },
        fallback: connectFailedText,
      });
      if (!this.alive) return;
      await this.loadAccounts();
      this.notice = refreshedText;
    } catch (e) {
      if (this.alive) this.error = e instanceof Error && e.message ? e.message : connectFailedText;
    } finally {
      this.connecting = false;
    }
  }

  async disconnect() {
    if (!this.accountId) return;
    this.error = '';
    try {
      await disconnectCalendar(this.accountId);
      await this.loadAccounts();
      this.notice = disconnectedText;
    } catch (e) {
      this.error = failure(e, disconnectFailedText);
    }
  }

  /** Opens the mail side's dialog for adding an account: the calendar needs a Gmail one first. */
  addAccount() {
    mailState.addingAccount = true;
  }
}
