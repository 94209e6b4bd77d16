// Which keys mean "command" on this machine: the page's own platform mark, set before the first paint.

export function isMac(): boolean {
  return typeof document !== 'undefined' && document.documentElement.getAttribute('data-platform') === 'mac';
}

/** For tooltips: a Mac is a platform string beginning with "Mac". */
export function macPlatformString(): boolean {
  return typeof navigator !== 'undefined' && /^Mac/.test(navigator.platform);
}
