// Generated conversation lists for the tests and benchmarks that need a large mailbox.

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
