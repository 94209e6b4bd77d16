// Timed events of one day side by side: clusters of overlapping events share the column in lanes.
import { addDays, dayStart, isAllDay, occursOn } from './days';
import type { CalendarEvent } from './types';

export type LaidOutEvent = { event: CalendarEvent; top: number; height: number; left: number; width: number };

/** Short events are still drawn tall enough to read and click. */
export const minimumHeight = 24;

export function layoutDay(events: CalendarEvent[], key: string): LaidOutEvent[] {
  const from = dayStart(key).getTime();
  const next = dayStart(addDays(key, 1)).getTime();
  const items: (LaidOutEvent & { occupiedEnd: number })[] = [];
  for (const event of events) {
    if (isAllDay(event) || !occursOn(event, key)) continue;
    const start = new Date(event.start?.dateTime ?? '').getTime();
    const end = new Date(event.end?.dateTime ?? '').getTime();
    if (!Number.isFinite(start) || !Number.isFinite(end) || end <= start) continue;
    const top = minutesAfter(Math.max(start, from), from);
    const endMinute = Math.min(end, next) >= next ? 1440 : minutesAfter(end, from);
    items.push({
      event,
      top,
      height: Math.max(endMinute - top, minimumHeight),
      occupiedEnd: Math.max(endMinute, top + 1),
      left: 0,
      width: 100,
    });
  }
  items.sort((a, b) => a.top - b.top || a.occupiedEnd - b.occupiedEnd);

  let cluster: typeof items = [];
  let clusterEnd = -Infinity;
  const finish = () => {
    const lanes: number[] = [];
    const laneOf = new Map<(typeof items)[number], number>();
    for (const item of cluster) {
      let lane = lanes.findIndex((end) => end <= item.top);
      if (lane < 0) lane = lanes.push(0) - 1;
      lanes[lane] = item.occupiedEnd;
      laneOf.set(item, lane);
    }
    for (const item of cluster) {
      item.width = 100 / lanes.length;
      item.left = laneOf.get(item)! * item.width;
    }
    cluster = [];
  };
  for (const item of items) {
    if (item.top >= clusterEnd) {
      finish();
      clusterEnd = -Infinity;
    }
    cluster.push(item);
    clusterEnd = Math.max(clusterEnd, item.occupiedEnd);
  }
  finish();
  return items.map(({ event, top, height, left, width }) => ({ event, top, height, left, width }));
}

// Minutes of local wall time after the day's midnight, so a day with a clock change still
// places 09:00 at minute 540.
function minutesAfter(instant: number, from: number): number {
  const d = new Date(instant);
  const day = new Date(from);
  const days = Math.round((new Date(d.getFullYear(), d.getMonth(), d.getDate(), 12).getTime() - new Date(day.getFullYear(), day.getMonth(), day.getDate(), 12).getTime()) / 86_400_000);
  return days * 1440 + d.getHours() * 60 + d.getMinutes();
}
