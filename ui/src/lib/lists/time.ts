// Time labels and day groups of the message list, in the user's locale.

const dayMs = 86_400_000;

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

function sameDay(a: Date, b: Date): boolean {
  return midnight(a) === midnight(b);
}

// Formatters are costly to make and the list asks for thousands of labels: keep each one made,
// keyed by the locale and a fixed name for its options so a lookup stays cheap.
const formats = new Map<string, Intl.DateTimeFormat>();

function formatted(date: Date, locale: string | undefined, name: string, options: Intl.DateTimeFormatOptions): string {
  const key = `${locale ?? ''}|${name}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options);
    formats.set(key, f);
  }
  return f.format(date);
}

export function timeOfDay(date: Date, locale?: string): string {
  return formatted(date, locale, 'time', { hour: 'numeric', minute: '2-digit' });
}

export function formatListTime(date: Date, now: Date, locale?: string): string {
  if (sameDay(date, now)) return timeOfDay(date, locale);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return 'Yesterday';
  if (now.getTime() - date.getTime() < 7 * dayMs) return formatted(date, locale, 'weekday', { weekday: 'long' });
  if (date.getFullYear() === now.getFullYear()) return formatted(date, locale, 'monthDay', { month: 'short', day: 'numeric' });
  return formatted(date, locale, 'fullDate', { year: 'numeric', month: 'short', day: 'numeric' });
}

export type DayGroup = { key: string; day: boolean; big: string; small: string; name: string };

export function dayGroup(value: Date | string, now: Date, locale?: string): DayGroup {
  let date = typeof value === 'string' ? new Date(value) : value;
  if (Number.isNaN(date.getTime()) || date.getTime() > now.getTime()) date = now;
  const days = Math.round((midnight(now) - midnight(date)) / dayMs);
  if (days < 7) {
    const small = days === 0 ? 'Today' : days === 1 ? 'Yesterday' : formatted(date, locale, 'shortWeekday', { weekday: 'short' });
    const name =
      days === 0
        ? 'Today'
        : days === 1
          ? 'Yesterday'
          : formatted(date, locale, 'dayName', { weekday: 'long', month: 'long', day: 'numeric' });
    return { key: `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`, day: true, big: String(date.getDate()), small, name };
  }
  const thisYear = date.getFullYear() === now.getFullYear();
  return {
    key: `${date.getFullYear()}-${date.getMonth()}`,
    day: false,
    big: formatted(date, locale, 'shortMonth', { month: 'short' }),
    small: thisYear ? '' : String(date.getFullYear()),
    name: thisYear
      ? formatted(date, locale, 'month', { month: 'long' })
      : formatted(date, locale, 'monthYear', { month: 'long', year: 'numeric' }),
  };
}
