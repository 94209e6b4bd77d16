// The desktop stand-in itself: what page tests lean on when they play the desktop program.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openBrowser } from './support/browser.mjs';

let browser;
let page;
let desktop;

before(async () => {
  browser = await openBrowser({ engine: { url: 'http://127.0.0.1:9', token: 't' }, answers: { notch_snapshot: { value: { items: [] } } } });
  page = browser.page;
  desktop = browser.desktop;
  await page.route('http://stand-in.test/**', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>stand-in</title>' }),
  );
  await page.goto('http://stand-in.test/');
});

after(async () => {
  await browser?.close();
});

const inPage = (fn, arg) => page.evaluate(fn, arg);

describe('desktop stand-in', () => {
  it('records listeners, raises events to the live ones only and forgets ended ones', async () => {
    await inPage(async () => {
      window.__got = [];
      window.__stop = await window.__VELMORA__.listen('notch-state', (e) => window.__got.push(e));
      await window.__VELMORA__.listen('notch-hover', (e) => window.__got.push(e));
    });
    await desktop.waitForListeners(['notch-state', 'notch-hover']);
    assert.deepEqual(await desktop.listening(), { 'notch-state': 1, 'notch-hover': 1 });
    assert.equal(await desktop.raise('notch-state', { mailCount: 2 }), 1);
    await inPage(() => window.__stop());
    assert.equal(await desktop.raise('notch-state', { mailCount: 3 }), 0);
    assert.equal(await desktop.raise('notch-hover', true), 1);
    assert.deepEqual(await inPage(() => window.__got), [
      { event: 'notch-state', payload: { mailCount: 2 } },
      { event: 'notch-hover', payload: true },
    ]);
    const subs = await desktop.subscriptions();
    assert.deepEqual(subs.map((s) => [s.event, s.active]), [['notch-state', false], ['notch-hover', true]]);
  });

  it('answers from one-shot answers first, then lasting ones, then the defaults', async () => {
    const ask = (command, args) =>
      inPage(async ([c, a]) => {
        try {
          return { value: await window.__VELMORA__.invoke(c, a) };
        } catch (e) {
          return { error: e };
        }
      }, [command, args]);
    assert.deepEqual(await ask('engine'), { value: { url: 'http://127.0.0.1:9', token: 't' } });
    assert.deepEqual(await ask('notch_snapshot'), { value: { items: [] } });
    await desktop.answerOnce('notch_ask', { error: 'Zorvi is still replying.' });
    await desktop.answer('notch_ask', { value: null, delayMs: 30 });
    assert.deepEqual(await ask('notch_ask', { request: { id: 'a' } }), { error: 'Zorvi is still replying.' });
    assert.deepEqual(await ask('notch_ask', { request: { id: 'b' } }), { value: null });
    await desktop.answer('notch_ask', undefined);
    assert.deepEqual(await ask('notch_ask'), { value: null });
    assert.deepEqual(await ask('shell:notification_permission'), { value: 'denied' });
    await desktop.answer('notch_expand', { hang: true });
    // A command answered at once settles as soon as one asked after it, answered at once too.
    const settled = await inPage(async () => {
      let done = false;
      window.__VELMORA__.invoke('notch_expand', { expanded: true }).then(() => (done = true));
      await window.__VELMORA__.invoke('notch_snapshot');
      return done ? 'settled' : 'waiting';
    });
    assert.equal(settled, 'waiting');
    const asks = await desktop.calls('notch_ask');
    assert.deepEqual(asks.slice(0, 2).map((c) => c.args.request.id), ['a', 'b']);
    assert.deepEqual(await desktop.waitForCall('notch_expand', { where: (a) => a.expanded }), { command: 'notch_expand', args: { expanded: true } });
  });

  it('records what the page emits and delivers it to its own listeners too', async () => {
    await inPage(async () => {
      window.__ready = 0;
      await window.__VELMORA__.listen('quit-ready', () => window.__ready++);
      await window.__VELMORA__.emit('quit-ready');
    });
    assert.deepEqual((await desktop.emitted()).at(-1), { event: 'quit-ready', payload: null });
    assert.equal(await inPage(() => window.__ready), 1);
  });
});
