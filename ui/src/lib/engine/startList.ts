/** The address of a view's conversation list. */
export function listPath(accountId: string, key: string, query: string): string {
  return `/threads?${new URLSearchParams({ account: accountId, key, q: query })}`;
}
