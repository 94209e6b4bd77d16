// Recently loaded ranges of events, so returning to a range shows it at once while it refreshes.
import type { CalendarEvent } from './types';

export const cacheLimit = 24;
export const cacheLifetimeMs = 300_000;

type Entry = { accountId: string; events: CalendarEvent[]; partial: boolean; savedAt: number };

export function cacheKey(accountId: string, calendarIds: string[], start: string, end: string): string {
  return JSON.stringify([accountId, [...calendarIds].sort(), start, end]);
}

export class EventCache {
  // A Map keeps insertion order: re-inserting an entry makes it the most recently used.
  private entries = new Map<string, Entry>();

  read(key: string, now: number): { events: CalendarEvent[]; partial: boolean; savedAt: number } | undefined {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    if (now - entry.savedAt > cacheLifetimeMs || entry.savedAt > now) {
      this.entries.delete(key);
      return undefined;
    }
    this.entries.delete(key);
    this.entries.set(key, entry);
    return { events: [...entry.events], partial: entry.partial, savedAt: entry.savedAt };
  }

  write(key: string, accountId: string, events: CalendarEvent[], partial: boolean, now: number): void {
    this.entries.delete(key);
    this.entries.set(key, { accountId, events: [...events], partial, savedAt: now });
    while (this.entries.size > cacheLimit) this.entries.delete(this.entries.keys().next().value!);
  }

  drop(accountId: string): void {
    for (const [key, entry] of this.entries) if (entry.accountId === accountId) this.entries.delete(key);
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }
}

/** The page's one cache; it lives as long as the page. */
export const calendarEventCache = new EventCache();
