// A large mailbox for the tests and benchmarks that need one: its conversations, and a scroll
// through its list.

/** `n` conversations of one inbox, newest first, spread over a year as a real mailbox is. */
export function manyThreads(n, now = Date.now()) {
  const spacing = Math.floor((365 * 24 * 3_600_000) / n);
  return Array.from({ length: n }, (_, i) => ({
    id: `g${i}`,
    accountId: 'a2',
    mailboxIds: ['a2-inbox'],
    subject: `Generated conversation ${i}`,
    snippet: 'A line of text that stands for the first words of the message, long enough to wrap onto a second line.',
    participants: [{ name: `Sender ${i % 97}`, email: `s${i % 97}@example.org` }],
    lastDate: new Date(now - i * spacing).toISOString(),
    unread: i % 3 === 0,
    starred: i % 11 === 0,
    hasAttachments: i % 7 === 0,
  }));
}

/**
 * Run in the page on the list element: scrolls it 240 px on each of `frames` animation frames and
 * answers the intervals between them (the first two, before the scroll is under way, left out).
 */
export function scrollFrameTimes(el, frames) {
  return new Promise((done) => {
    const times = [];
    let last = performance.now();
    const step = (k) => {
      const now = performance.now();
      times.push(now - last);
      last = now;
      el.scrollTop += 240;
      if (k > 0) requestAnimationFrame(() => step(k - 1));
      else done(times.slice(2));
    };
    requestAnimationFrame(() => step(frames));
  });
}
