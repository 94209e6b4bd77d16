// The row under the pointer: the list draws it as pointed at and the mail shortcuts act on it, so
// both read this one value.
export const pointer = $state({ threadId: null as string | null });
