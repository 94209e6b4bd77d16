import { describe, expect, test, vi } from 'vitest';
import { backoff, dispatchEvents, splitEventBlocks } from './events';

describe('splitting the stream into event blocks', () => {
  const cases: { name: string; text: string; events: { name: string; data: string }[]; rest: string }[] = [
    { name: 'one complete event', text: 'event: change\ndata: {}\n\n', events: [{ name: 'change', data: '{}' }], rest: '' },
    { name: 'an event without its blank line waits', text: 'event: change\ndata: {}\n', events: [], rest: 'event: change\ndata: {}\n' },
    { name: 'comments are dropped', text: ': connected\n\n: ping\n\n', events: [], rest: '' },
    {
      name: 'CR LF and lone CR are line ends',
      text: 'event: tools\r\ndata: {}\r\n\r\nevent: progress\rdata: {}\r\r',
      events: [
        { name: 'tools', data: '{}' },
        { name: 'progress', data: '{}' },
      ],
      rest: '',
    },
    { name: 'data lines are joined', text: 'event: mail\ndata: [1,\ndata: 2]\n\n', events: [{ name: 'mail', data: '[1,\n2]' }], rest: '' },
    { name: 'prefixes need their space', text: 'event:change\ndata:{}\n\nevent: x\ndata:{}\n\n', events: [{ name: 'x', data: '' }], rest: '' },
    {
      name: 'the unfinished rest is kept',
      text: 'event: change\ndata: {}\n\nevent: mai',
      events: [{ name: 'change', data: '{}' }],
      rest: 'event: mai',
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      expect(splitEventBlocks(c.text)).toEqual({ events: c.events, rest: c.rest });
    });
  }

  test('a block finished by the next chunk is delivered then', () => {
    const first = splitEventBlocks('event: change\ndata: {}\n');
    expect(first.events).toEqual([]);
    expect(splitEventBlocks(first.rest + '\n').events).toEqual([{ name: 'change', data: '{}' }]);
  });
});

describe('reacting to one chunk', () => {
  function handlers() {
    return { change: vi.fn(), mail: vi.fn(), progress: vi.fn(), tools: vi.fn() };
  }

  test('two mail events give two lists in order and one refresh', () => {
    const h = handlers();
    dispatchEvents(
      [
        { name: 'mail', data: '[{"threadId":"a"}]' },
        { name: 'change', data: '{}' },
        { name: 'mail', data: '[{"threadId":"b"}]' },
      ],
      h,
    );
    expect(h.mail.mock.calls).toEqual([[[{ threadId: 'a' }]], [[{ threadId: 'b' }]]]);
    expect(h.change).toHaveBeenCalledTimes(1);
    expect(h.progress).not.toHaveBeenCalled();
  });

  test('many events of each kind cause each reaction once, changes before progress before tools', () => {
    const h = handlers();
    const order: string[] = [];
    h.change.mockImplementation(() => order.push('change'));
    h.progress.mockImplementation(() => order.push('progress'));
    h.tools.mockImplementation(() => order.push('tools'));
    const kinds = ['tools', 'progress', 'change', 'tools', 'progress', 'change'];
    dispatchEvents(kinds.map((name) => ({ name, data: '{}' })), h);
    expect(order).toEqual(['change', 'progress', 'tools']);
  });

  test('a mail event whose data is not JSON ends the connection', () => {
    expect(() => dispatchEvents([{ name: 'mail', data: '[' }], handlers())).toThrow();
  });
});

describe('reconnect pauses', () => {
  test('consecutive short attempts wait 1, 2, 4, 8, 16, 30, 30 s', () => {
    let delay = 1000;
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const step = backoff(delay, 200);
      waits.push(step.wait);
      delay = step.next;
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  });

  const cases = [
    { lasted: 31_000, delay: 16_000, wait: 1000, next: 2000 },
    { lasted: 30_000, delay: 16_000, wait: 16_000, next: 30_000 },
    { lasted: 0, delay: 30_000, wait: 30_000, next: 30_000 },
  ];
  for (const c of cases) {
    test(`an attempt of ${c.lasted} ms after a delay of ${c.delay} ms`, () => {
      expect(backoff(c.delay, c.lasted)).toEqual({ wait: c.wait, next: c.next });
    });
  }
});
