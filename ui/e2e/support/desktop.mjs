// The desktop program's stand-in inside a browser page: the same `window.__VELMORA__` seam the real
// bridge fills (invoke, listen, emit), but every listener is recorded so a test can raise desktop
// events into the page, and command answers can be scripted per command.
//
// Scripted answers, checked in this order for each invoke:
//   1. the queue of one-shot answers of that command (`answerOnce`), oldest first;
//   2. the lasting answer of that command (`answer`, or `answers` given at install time);
//   3. the defaults: `engine` answers the engine given at install, `shell:notification_permission`
//      "denied", `shell:popup_menu` whatever `window.__chooseMenuItem(items)` picks, anything else null.
// An answer is { value } (resolves with it), { error } (rejects with that text, as the desktop
// program's refusals do), { hang: true } (never settles) or { value, delayMs } / { error, delayMs }.

/** The init script; runs in the page before any of its own scripts, on every navigation. */
function standIn({ engine, storage, answers }) {
  for (const [k, v] of Object.entries(storage ?? {})) {
    try {
      localStorage.setItem(k, v);
    } catch {}
  }
  const calls = [];
  window.__desktopCalls = calls;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );

  const listeners = new Map(); // event → Map(id → handler)
  const subscriptions = []; // every listen, in order: { event, id, active }
  const emitted = [];
  const lasting = new Map(Object.entries(answers ?? {}));
  const once = new Map();
  let nextId = 1;

  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    let reached = 0;
    for (const handler of handlers ? [...handlers.values()] : []) {
      reached++;
      try {
        handler({ event, payload });
      } catch (err) {
        console.error(err);
      }
    }
    return reached;
  };

  const settle = (answer) => {
    if (answer.hang) return new Promise(() => {});
    const run = () => (answer.error !== undefined ? Promise.reject(answer.error) : Promise.resolve(answer.value ?? null));
    if (!answer.delayMs) return run();
    return new Promise((resolve) => setTimeout(resolve, answer.delayMs)).then(run);
  };

  window.__desktop = {
    calls,
    emitted,
    subscriptions,
    /** Raises a desktop event to the page's listeners; answers how many handlers it reached. */
    raise: (event, payload = null) => deliver(event, payload),
    /** Events that have at least one live listener, with their listener counts. */
    listening() {
      const out = {};
      for (const [event, handlers] of listeners) if (handlers.size > 0) out[event] = handlers.size;
      return out;
    },
    answer(command, answer) {
      if (answer === undefined) lasting.delete(command);
      else lasting.set(command, answer);
    },
    answerOnce(command, answer) {
      if (!once.has(command)) once.set(command, []);
      once.get(command).push(answer);
    },
  };

  window.__VELMORA__ = {
    async invoke(command, args) {
      calls.push({ command, args: args ?? null });
      const queued = once.get(command);
      if (queued?.length) return settle(queued.shift());
      if (lasting.has(command)) return settle(lasting.get(command));
      if (command === 'engine') return engine ?? null;
      if (command === 'shell:notification_permission') return 'denied';
      // A test picks a native menu item by setting window.__chooseMenuItem(items) → id.
      if (command === 'shell:popup_menu') return window.__chooseMenuItem?.(args.items) ?? null;
      return null;
    },
    async listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      const record = { event, id, active: true };
      subscriptions.push(record);
      return () => {
        if (listeners.get(event)?.delete(id)) record.active = false;
      };
    },
    // The desktop program raises an emitted event to every listener, the emitting page included.
    async emit(event, payload) {
      const value = payload === undefined ? null : payload;
      emitted.push({ event, payload: value });
      deliver(event, value);
    },
  };
}

/** Installs the stand-in in every page of a browser context (before the page's own scripts). */
export async function installDesktop(context, { engine, storage = {}, answers = {} } = {}) {
  await context.addInitScript(standIn, { engine, storage, answers });
}

/**
 * The test's handle on the stand-in of one page. Scripted answers and recorded listeners belong
 * to the current document: a navigation starts afresh from the answers given at install.
 */
export function desktopOf(page) {
  const inPage = (fn, arg) => page.evaluate(fn, arg);
  const self = {
    /** Raises `event` with `payload` into the page; answers how many handlers it reached. */
    raise: (event, payload = null) => inPage(([e, p]) => window.__desktop.raise(e, p), [event, payload]),
    /** Live listeners: { event: count }. */
    listening: () => inPage(() => window.__desktop.listening()),
    /** Every listen so far, in order, with whether it is still live. */
    subscriptions: () => inPage(() => window.__desktop.subscriptions.map((s) => ({ ...s }))),
    /** Every invoke so far ({ command, args }), optionally of one command only. */
    async calls(command) {
      const all = await inPage(() => window.__desktopCalls);
      return command ? all.filter((c) => c.command === command) : all;
    },
    /** Events the page emitted through the bridge. */
    emitted: () => inPage(() => window.__desktop.emitted),
    /** Lasting answer of a command: { value } | { error } | { hang: true }, optional delayMs; undefined removes it. */
    answer: (command, answer) => inPage(([c, a]) => window.__desktop.answer(c, a ?? undefined), [command, answer ?? null]),
    /** One-shot answer, used before the lasting one. */
    answerOnce: (command, answer) => inPage(([c, a]) => window.__desktop.answerOnce(c, a), [command, answer]),
    /** Resolves once the page listens to every given event. */
    async waitForListeners(events, timeout = 10_000) {
      await page.waitForFunction(
        (names) => names.every((n) => (window.__desktop?.listening()[n] ?? 0) > 0),
        events,
        { timeout },
      );
    },
    /** Resolves with the first call of `command` (optionally matching `where(args)`) after `since` calls. */
    async waitForCall(command, { since = 0, where, timeout = 10_000 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const found = (await self.calls())
          .slice(since)
          .find((c) => c.command === command && (!where || where(c.args)));
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`no ${command} call within ${timeout} ms`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
  };
  return self;
}
