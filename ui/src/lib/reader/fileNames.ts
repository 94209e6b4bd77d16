// An attachment's name as the page shows it: the name the engine saves the file under, so that
// what the user reads is what lands in the folder. The engine applies the same rule (its
// `safeName`); both are tested against one table of names.

const longestNameBytes = 200;
const longestKeptExtensionBytes = 20;

// Shows as nothing or as blank space: control and format characters (zero-width and direction
// controls among them), every kind of space and line separator, and the letters and signs drawn
// empty (Hangul fillers, the blank Braille pattern), and the marks that draw nothing of their own
// (the combining grapheme joiner, the Khmer inherent vowels, the Mongolian and the general
// variation selectors). A run of them could pad a name until its real extension falls out of sight.
const blankOrInvisibleRuns =
  /[\p{Cc}\p{Cf}\p{Zs}\p{Zl}\p{Zp}\u115F\u1160\u3164\uFFA0\u2800\u034F\u17B4\u17B5\u180B-\u180D\u180F\uFE00-\uFE0F\u{E0100}-\u{E01EF}]+/gu;
// Path separators go; dropped first, so one between two blanks leaves a single run.
const separators = /[/\\]/g;

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

/** The extension of a file name: from its last dot to the end, dot included ("" when none). */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot);
}

/** Whole characters removed from the end until `text` fits in `limit` bytes. */
function cutToBytes(text: string, limit: number): string {
  const characters = [...text];
  while (characters.length && utf8Bytes(characters.join('')) > limit) characters.pop();
  return characters.join('');
}

/**
 * The plain file name for an attachment's name from a stranger's message: no path separators,
 * each run of blank or invisible characters one plain space, no blanks at either end nor leading
 * dots, "attachment" when nothing is left, and at most 200 bytes, keeping an extension of up to 20.
 */
export function safeFileName(name: string): string {
  const plain = name.replace(separators, '').replace(blankOrInvisibleRuns, ' ').replace(/^[ .]+|[ ]+$/g, '');
  if (!plain) return 'attachment';
  if (utf8Bytes(plain) <= longestNameBytes) return plain;
  let extension = fileExtension(plain);
  const stem = plain.slice(0, plain.length - extension.length);
  // A very long "extension" is more likely part of the name; it is not worth keeping.
  if (utf8Bytes(extension) > longestKeptExtensionBytes) extension = '';
  // A cut that ends in the blank left of a run would leave it before the extension, or at the end.
  return cutToBytes(stem, longestNameBytes - utf8Bytes(extension)).replace(/ +$/, '') + extension;
}

/**
 * A name shortened to at most `most` characters by leaving out its middle, so that its end (the
 * extension) always shows; a name that fits is given whole.
 */
export function middleShortened(name: string, most: number): string {
  const characters = [...name];
  if (characters.length <= most) return name;
  const extension = [...fileExtension(name)];
  // The end kept: the extension with a few characters before it, or a third of the room when the
  // extension is longer than that.
  const endLength = Math.min(Math.max(extension.length + 4, Math.floor(most / 3)), most - 2);
  const startLength = most - 1 - endLength;
  return characters.slice(0, startLength).join('') + '…' + characters.slice(characters.length - endLength).join('');
}
