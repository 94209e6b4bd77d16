// The engine measures titles in UTF-8 bytes, so the forms do too: a title that fits the field's
// character count can still be too long for the engine when it holds non-ASCII text.
export const titleByteLimit = 500;

const encoder = new TextEncoder();

export function utf8Bytes(text: string): number {
  return encoder.encode(text).length;
}

/** The longest start of `text` of at most `limit` UTF-8 bytes that ends on a whole character. */
export function cutToBytes(text: string, limit = titleByteLimit): string {
  if (utf8Bytes(text) <= limit) return text;
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const size = utf8Bytes(ch);
    if (used + size > limit) break;
    used += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

export const titleTooLongText = 'Shorten the title to 500 bytes (fewer characters for non-Latin text).';

// Notes are refused by the engine past this many bytes, so the page counts them the same way.
export const notesByteLimit = 20_000;
export const notesTooLongText = 'Shorten the notes to 20,000 bytes (fewer characters for non-Latin text).';
export const noTaskTitleText = 'Add a title for this task.';
// A date field holding part of a date has no value at all: saved as it stands, the task would
// have no due date.
export const partialDueDateText = 'The due date is not a whole date. Enter its day, month and year, or clear it.';

/**
 * What the engine would refuse in a task form, in its words, or '' when it would take it. The
 * title is counted as it is sent: trimmed.
 */
export function taskFormProblem(form: { title: string; notes: string }): string {
  const title = form.title.trim();
  if (title === '') return noTaskTitleText;
  if (utf8Bytes(title) > titleByteLimit) return titleTooLongText;
  if (utf8Bytes(form.notes) > notesByteLimit) return notesTooLongText;
  return '';
}
