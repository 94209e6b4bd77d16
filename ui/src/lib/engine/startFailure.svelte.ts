// Whether the desktop program has an engine to hand over. When the engine ended at start-up (a
// locked keyring, another engine on the same mail folder) nothing the page does brings it back, so
// the window says why instead of showing an empty mailbox, and offers no "Try again".
export const engineStart = $state({ failed: '' });
