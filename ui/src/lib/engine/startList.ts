// The list the main page starts with, asked for as soon as the page's first code runs rather than
// once the whole page is loaded and built: the engine and the network work on it meanwhile.
import { inDesktop } from '$lib/shell/desktop';
import { sendEarly } from './client';

/** The address of a view's conversation list. */
export function listPath(accountId: string, key: string, query: string): string {
  return `/threads?${new URLSearchParams({ account: accountId, key, q: query })}`;
}

let asked = false;

/** Sends the start's list request (the unified inbox), once per page. */
export function askForStartList() {
  if (asked || !inDesktop()) return;
  asked = true;
  sendEarly(listPath('all', 'inbox', ''));
}
