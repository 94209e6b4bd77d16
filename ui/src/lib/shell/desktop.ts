// The only module that speaks to the desktop program. Pages call these functions and never
// reach for the injected bridge themselves, so the bridge's shape is known in one place.

export type DesktopEvent<T = unknown> = { event: string; payload: T };

type Bridge = {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: DesktopEvent) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
};

export type EngineInfo = { url: string; token: string };

export type MenuItem = { id: string; text: string; enabled?: boolean; accelerator?: string } | { separator: true };

function bridge(): Bridge | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as unknown as { __VELMORA__?: Bridge }).__VELMORA__;
}

/** Whether the page runs inside the desktop program. */
export function inDesktop(): boolean {
  return bridge() !== undefined;
}

// A refusal of the desktop program is a sentence; it becomes the message of the rejection.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === 'string' ? reason : String(reason));
}

export async function invoke<T>(command: string, args?: object): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('The desktop program is not available.');
  try {
    return (await b.invoke(command, args)) as T;
  } catch (reason) {
    throw asError(reason);
  }
}

export async function listen<T>(event: string, handler: (e: DesktopEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, handler as (e: DesktopEvent) => void);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const b = bridge();
  if (!b) return;
  await b.emit(event, payload);
}

/** The engine's base address and token; waits for the engine to be ready. */
export function engineCommand(): Promise<EngineInfo> {
  return invoke<EngineInfo>('engine');
}

/** Opens an address in the user's browser. Addresses from outside go through openOutside. */
export function openUrl(url: string): Promise<void> {
  return invoke<void>('shell:open_url', { url });
}

/** Whether an address from outside is https on exactly one of the expected hosts, without user information. */
export function isExpectedAddress(url: string, hosts: string[]): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return (
    parsed.protocol === 'https:' &&
    parsed.username === '' &&
    parsed.password === '' &&
    hosts.includes(parsed.hostname.toLowerCase())
  );
}

/** Opens an address from outside (sign-in pages, issue links, meeting links) only once it checks out. */
export async function openOutside(url: string, hosts: string[]): Promise<boolean> {
  if (!isExpectedAddress(url, hosts)) return false;
  // In an ordinary browser: a new tab that can neither reach back nor tell where it came from.
  if (!inDesktop()) window.open(url, '_blank', 'noopener,noreferrer');
  else await openUrl(url);
  return true;
}

/** Whether desktop notifications are granted, asking the user when not decided yet. */
export async function notificationPermission(): Promise<boolean> {
  const answer = await invoke<unknown>('shell:notification_permission');
  return answer === true || answer === 'granted';
}

/** Shows one desktop notification; `sound` names a system sound or is left out for silence. */
export function notify(title: string, body: string, sound?: string): Promise<void> {
  return invoke<void>('shell:notify', sound ? { title, body, sound } : { title, body });
}

/** Sets the count on the program's launcher entry; 0 removes it. */
export function setBadge(count: number): Promise<void> {
  return invoke<void>('shell:set_badge_count', { count });
}

/** Fixes the window's own theme, or lets it follow the system with null. */
export function setWindowTheme(theme: 'light' | 'dark' | null): Promise<void> {
  return invoke<void>('shell:set_window_theme', { theme });
}

/** Shows a native pop-up menu at a point of the page (CSS pixels); answers the chosen item's id or null. */
export function popupMenu(items: MenuItem[], x: number, y: number): Promise<string | null> {
  return invoke<string | null>('shell:popup_menu', { items, x: Math.round(x), y: Math.round(y) });
}

/** Starts moving the window with the pointer (drag areas of the page). */
export function startDrag(): Promise<void> {
  return invoke<void>('shell:start_window_drag');
}

/** Quits the program as Ctrl+Q does: the page's quit tasks run first. */
export function quitProgram(): Promise<void> {
  return invoke<void>('shell:quit');
}

/**
 * What a quit task answers when the program must keep running: it holds something it could not
 * save. `sentence` is what the window says of it and `reason` why the save failed; a quit that
 * came from the terminal, where nobody may see the window, writes both there.
 */
export class KeepRunning {
  constructor(
    readonly sentence: string,
    readonly reason: string,
  ) {}
}

/**
 * A quit task; it calls `hold` when it starts work that may take longer than the program's short
 * wait, `hold(true)` when that work is saving the open message (a terminal's Ctrl+C says so at
 * once). `quietly` when nobody asked at the window (the terminal hung up and the program tries
 * again): someone may be typing there, so the task must not move the keyboard.
 */
export type QuitTask = (hold: (message?: boolean) => void, quietly: boolean) => Promise<unknown>;

// What quitting waits for. The program takes the first "quit-ready" or "quit-cancelled" as the
// page's answer, so one listener runs every registered task and answers once all of them have ended.
const quitTasks = new Set<QuitTask>();
let quitListener: Promise<() => void> | null = null;
// What the terminal's "quit and discard it" is dropping; the quit that follows it waits for that.
let discarding: Promise<unknown> | null = null;

async function runQuitTasks(quietly: boolean) {
  let held = false;
  let heldMessage = false;
  const hold = (message = false) => {
    if (held && (heldMessage || !message)) return;
    held = true;
    heldMessage = message;
    void emit('quit-held', message ? { message: true } : undefined).catch(() => {});
  };
  if (discarding) {
    hold();
    await discarding;
    discarding = null;
  }
  const answers = await Promise.all(
    [...quitTasks].map(async (task) => {
      try {
        return await task(hold, quietly);
      } catch (e) {
        console.warn('before quit', e);
        return undefined;
      }
    }),
  );
  const kept = answers.find((a) => a instanceof KeepRunning);
  const answer = kept ? emit('quit-cancelled', { sentence: kept.sentence, reason: kept.reason }) : emit('quit-ready');
  await answer.catch(() => {});
}

/**
 * Runs `drop` when a second Ctrl+C at the terminal quits and discards what could not be saved;
 * the program is asked to quit right after, and the quit waits for `drop`. Answers the unregistering.
 */
export function onQuitDiscard(drop: () => Promise<unknown>): Promise<() => void> {
  return listen('quit-discard', () => {
    discarding = drop().catch((e) => console.warn('discard before quit', e));
  });
}

/**
 * Someone at the window chose to keep writing what a quit could not save: a quit the program
 * keeps trying by itself (the terminal hung up) is given up, and the program stays open.
 */
export function withdrawQuit(): Promise<void> {
  return emit('quit-withdrawn').catch(() => {});
}

/**
 * While a handler is registered, quitting the program (Ctrl+Q, the session ending) waits for it,
 * a few seconds at most unless it holds the quit, so an open composition can be saved and the
 * mail changes still waiting can be sent first. A handler answering a `KeepRunning` keeps the
 * program running. Answers the unregistering.
 */
export async function beforeQuit(save: QuitTask): Promise<() => void> {
  const task: QuitTask = (hold, quietly) => save(hold, quietly);
  quitTasks.add(task);
  const listening = (quitListener ??= listen<{ quietly?: boolean } | null>(
    'quit-requested',
    (e) => void runQuitTasks(e.payload?.quietly === true),
  ));
  try {
    await listening;
  } catch (e) {
    quitTasks.delete(task);
    if (quitListener === listening) quitListener = null;
    throw e;
  }
  return () => {
    if (!quitTasks.delete(task) || quitTasks.size > 0 || quitListener !== listening) return;
    quitListener = null;
    void listening.then((stop) => stop());
  };
}
