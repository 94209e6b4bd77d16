// For tests outside a browser: the page globals the mail modules read, with a stand-in desktop
// program that answers `engine` with the given address.
import { vi } from 'vitest';

export function standInPage(engineUrl: string, focused: () => boolean = () => true): EventTarget {
  const win = Object.assign(new EventTarget(), {
    __VELMORA__: {
      invoke: async (command: string) => (command === 'engine' ? { url: engineUrl, token: 'T' } : null),
      listen: async () => () => {},
      emit: async () => {},
    },
  });
  vi.stubGlobal('window', win);
  vi.stubGlobal('document', { hasFocus: focused, documentElement: { getAttribute: () => null } });
  return win;
}
