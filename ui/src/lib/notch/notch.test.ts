import { describe, expect, it } from 'vitest';
import type { RelayEvent } from './summary';
import { buildNotchSummary } from './summary';
import { formatDuration, notchCountdown, notchItemDetail, visibleNotchItems } from './time';
import { restingKind, restingText, summaryText, urgentEvent } from './panel';
import type { NotchItem, Snapshot } from './types';
import type { NewMail } from '$lib/mail/types';
import type { Task } from '$lib/tasks/types';

const min = 60_000;
const now = new Date(2026, 11, 15, 12, 0, 0).getTime();
const iso = (ms: number) => new Date(ms).toISOString();
const cal = (startOffset: number | null, endOffset: number | null, detail = ''): NotchItem => ({
  id: 'c',
  kind: 'calendar',
  title: 't',
  detail,
  startTime: startOffset === null ? undefined : iso(now + startOffset),
  endTime: endOffset === null ? undefined : iso(now + endOffset),
  urgent: true,
});
const snap = (over: Partial<Snapshot> = {}): Snapshot => ({ items: [], dueCount: 0, mailCount: 0, status: '', ...over });

describe('notch time texts', () => {
  it.each([
    [30_000, '1m'],
    [0, '1m'],
    [45 * min, '45m'],
    [45 * min + 1, '46m'],
    [120 * min, '2h'],
    [90 * min, '1h 30m'],
  ])('formatDuration(%i) is %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it('counts down to a start, then to the end, then nothing', () => {
    expect(notchCountdown(cal(4 * min, 30 * min), now)).toBe('in 4m');
    expect(notchCountdown(cal(-5 * min, 25 * min), now)).toBe('25m');
    expect(notchCountdown(cal(-60 * min, -1), now)).toBe('');
    expect(notchCountdown(cal(null, null, 'All day today'), now)).toBe('today');
    expect(notchCountdown(cal(null, null, 'All day tomorrow'), now)).toBe('tomorrow');
    expect(notchCountdown({ ...cal(4 * min, null), kind: 'task' }, now)).toBe('');
  });

  it('details a coming event with its clock time and an event under way with its end', () => {
    expect(notchItemDetail(cal(11 * min, 40 * min), now)).toMatch(/^In 11m · \d{1,2}:11/);
    expect(notchItemDetail(cal(-5 * min, 25 * min), now)).toBe('Ends in 25m');
    expect(notchItemDetail(cal(-60 * min, -1, 'kept'), now)).toBe('kept');
  });

  it('drops calendar items whose end has passed', () => {
    const items = [cal(-60 * min, -1), cal(-60 * min, 0), cal(0, 1), { ...cal(null, -1), kind: 'task' }];
    expect(visibleNotchItems(items, now).map((i) => i.endTime)).toEqual([iso(now + 1), iso(now - 1)]);
  });
});

describe('the strip', () => {
  it.each([
    [snap({ mailCount: 150 }), 'mail', '99+', '150 new emails'],
    [snap({ mailCount: 100 }), 'mail', '99+', '100 new emails'],
    [snap({ mailCount: 99 }), 'mail', '99', '99 new emails'],
    [snap({ dueCount: 100 }), 'task', '99+', '100 tasks due'],
    [snap({ dueCount: 99 }), 'task', '99', '99 tasks due'],
    [snap({ mailCount: 1 }), 'mail', '1', '1 new email'],
    [snap({ dueCount: 3 }), 'task', '3', '3 tasks due'],
    [snap({ dueCount: 1 }), 'task', '1', '1 task due'],
    [snap({ dueCount: 2, items: [cal(4 * min, 30 * min)] }), 'calendar', 'in 4m', 'In 4m'],
    [snap(), null, '0', ''],
  ])('%o rests as %s %s', (s, kind, text, summary) => {
    const urgent = urgentEvent(visibleNotchItems(s.items, now));
    const k = restingKind(s, urgent);
    expect(k).toBe(kind);
    if (k) expect(restingText(k, s, urgent, now)).toBe(text);
    expect(summaryText(s, urgent, now).startsWith(summary)).toBe(true);
  });
});

const mail = (threadId: string, n: number, over: Partial<NewMail> = {}): NewMail => ({
  accountId: 'acc-1',
  threadId,
  from: 'Ada <ada@example.com>',
  subject: 'Quarterly plan',
  snippet: '',
  notificationId: `${1000 + n}-${n}`,
  ...over,
});
const task = (id: string, dueDate: string, status = 'todo'): Task => ({
  id,
  title: `Secret ${id}`,
  notes: '',
  status,
  dueDate,
  threadId: '',
  source: 'local',
  updatedAt: '',
});
const day = (offset: number) => {
  const d = new Date(now);
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const timed = (id: string, start: string, end?: string, over: Partial<RelayEvent> = {}): RelayEvent => ({
  id,
  calendarId: 'primary',
  accountId: 'acc-1',
  summary: `Meeting ${id}`,
  start: { dateTime: start },
  ...(end ? { end: { dateTime: end } } : {}),
  ...over,
});
const allDay = (id: string, start: string, end: string): RelayEvent => ({
  id,
  calendarId: 'primary',
  accountId: 'acc-1',
  summary: `Holiday ${id}`,
  start: { date: start },
  end: { date: end },
});
const build = (over: Partial<Parameters<typeof buildNotchSummary>[0]>) =>
  buildNotchSummary({ newMail: [], tasks: [], events: [], preview: false, now, status: '', ...over });

describe('buildNotchSummary', () => {
  it('without previews carries no subject, sender, event name or task title', () => {
    const s = build({
      newMail: [mail('t1', 1)],
      tasks: [task('a', day(0))],
      events: [timed('e', iso(now + 5 * min), iso(now + 30 * min))],
    });
    expect(s.items.map((i) => [i.title, i.detail.replace(/ · .*/, '')])).toEqual([
      ['New email', 'Open Brisel to read it'],
      ['Upcoming calendar event', 'In 5m'],
      ['Task due', 'Due today'],
    ]);
    expect(JSON.stringify(s)).not.toMatch(/Quarterly|Ada|Meeting|Secret/);
  });

  it('with previews shows them, with fallbacks for empty subjects and names', () => {
    const s = build({ preview: true, newMail: [mail('t1', 1, { subject: '' })], events: [timed('e', iso(now + min), undefined, { summary: '' })] });
    expect(s.items.map((i) => [i.title, i.detail.replace(/ · .*/, '')])).toEqual([
      ['(No subject)', 'Ada <ada@example.com>'],
      ['(Untitled event)', 'In 1m'],
    ]);
  });

  it.each([
    ['mail', { newMail: [1, 2, 3, 4].map((n) => mail(`t${n}`, n)) }],
    ['calendar', { events: [1, 2, 3, 4].map((n) => timed(`e${n}`, iso(now + n * min), iso(now + 60 * min))) }],
    ['task', { tasks: [1, 2, 3, 4].map((n) => task(`t${n}`, day(-n))) }],
  ] as const)('shows the first three %s items of four', (kind, input) => {
    const s = build(input);
    expect(s.items.filter((i) => i.kind === kind).length).toBe(3);
  });

  it('keeps one mail item per conversation but counts every notice', () => {
    const s = build({ newMail: [mail('t1', 1), mail('t1', 2), mail('t1', 3), mail('t2', 4, { notificationId: undefined })] });
    expect(s.mailCount).toBe(4);
    expect(s.items.map((i) => i.id)).toEqual(['mail:acc-1:t1:1001-1', 'mail:acc-1:t2:initial']);
  });

  it('lists due tasks by date and counts them all', () => {
    const s = build({
      tasks: [task('d', day(0)), task('a', day(-3)), task('b', day(-1)), task('c', day(-2)), task('x', day(1)), task('y', day(-1), 'done')],
    });
    expect(s.dueCount).toBe(4);
    expect(s.items.map((i) => [i.id, i.detail])).toEqual([
      ['task:a', 'Overdue'],
      ['task:c', 'Overdue'],
      ['task:b', 'Overdue'],
    ]);
  });

  it('marks events urgent within ten minutes, under way, or all day today', () => {
    const s = build({
      preview: true,
      events: [
        timed('under-way', iso(now - 5 * min), iso(now + 25 * min)),
        timed('ten', iso(now + 10 * min), iso(now + 40 * min)),
        timed('eleven', iso(now + 11 * min), iso(now + 40 * min)),
      ],
    });
    expect(s.items.map((i) => [i.title, i.urgent, i.detail.replace(/ · .*/, '')])).toEqual([
      ['Meeting under-way', true, 'Ends in 25m'],
      ['Meeting ten', true, 'In 10m'],
      ['Meeting eleven', false, 'In 11m'],
    ]);
    const days = build({ preview: true, events: [allDay('tomorrow', day(1), day(2)), allDay('span', day(-1), day(1))] });
    expect(days.items.map((i) => [i.title, i.urgent, i.detail, i.startTime])).toEqual([
      ['Holiday span', true, 'All day today', undefined],
      ['Holiday tomorrow', false, 'All day tomorrow', undefined],
    ]);
    expect(days.items[0].endTime).toBe(new Date(new Date(now).setHours(0, 0, 0, 0) + 86_400_000).toISOString());
  });

  it('orders events by instant whatever their offsets, all-day first on a tie', () => {
    const base = new Date(now);
    base.setUTCHours(9, 30, 0, 0);
    const later = iso(base.getTime() + 30 * min); // 10:00Z
    // 11:30+02:00 is 09:30Z: sooner than 10:00Z although its text sorts after it.
    const offset = `${base.toISOString().slice(0, 10)}T11:30:00+02:00`;
    const s = build({
      preview: true,
      now: base.getTime() - 60 * min,
      events: [timed('utc', later, iso(base.getTime() + 90 * min)), timed('offset', offset, iso(base.getTime() + 60 * min))],
    });
    expect(s.items.map((i) => i.title)).toEqual(['Meeting offset', 'Meeting utc']);
    const midnight = new Date(now);
    midnight.setHours(0, 0, 0, 0);
    const tie = build({
      preview: true,
      now: midnight.getTime() - 60 * min,
      events: [timed('at-midnight', iso(midnight.getTime()), iso(midnight.getTime() + 60 * min)), allDay('day', day(0), day(1))],
    });
    expect(tie.items.map((i) => i.title)).toEqual(['Holiday day', 'Meeting at-midnight']);
  });

  it('leaves out cancelled, ended and far events', () => {
    const s = build({
      events: [
        timed('cancelled', iso(now + min), iso(now + 9 * min), { status: 'cancelled' }),
        timed('ended', iso(now - 60 * min), iso(now - min)),
        timed('far', iso(now + 25 * 60 * min), iso(now + 26 * 60 * min)),
        allDay('past', day(-2), day(0)),
      ],
    });
    expect(s.items).toEqual([]);
  });
});
