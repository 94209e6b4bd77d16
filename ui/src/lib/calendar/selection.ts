// The calendars chosen per account, kept in local storage. No stored selection (nothing usable
// under the key) differs from an empty one.
export const selectionKeyPrefix = 'brisel.calendar-selection.v1.';

const selectionKey = (accountId: string) => selectionKeyPrefix + encodeURIComponent(accountId);
const validId = (id: unknown): id is string => typeof id === 'string' && id.length >= 1 && id.length <= 1024;
const unique = (ids: string[]) => [...new Set(ids)];

/** The stored calendar ids of an account, without duplicates, or undefined when none are stored. */
export function readCalendarSelection(accountId: string): string[] | undefined {
  if (!accountId) return undefined;
  try {
    const text = localStorage.getItem(selectionKey(accountId));
    if (text === null) return undefined;
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value) || !value.every(validId)) return undefined;
    return unique(value);
  } catch {
    return undefined;
  }
}

export function saveCalendarSelection(accountId: string, calendarIds: string[]): void {
  if (!accountId || !calendarIds.every(validId)) return;
  try {
    localStorage.setItem(selectionKey(accountId), JSON.stringify(unique(calendarIds)));
  } catch {
    // A full or refused storage only loses the remembered choice.
  }
}
