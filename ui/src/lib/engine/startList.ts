// The address of a view's conversation list. The document's first script (app.html) asks for
// the unified inbox's, listPath('all', 'inbox', ''), before this module has loaded.

/** The address of a view's conversation list. */
export function listPath(accountId: string, key: string, query: string): string {
  return `/threads?${new URLSearchParams({ account: accountId, key, q: query })}`;
}
