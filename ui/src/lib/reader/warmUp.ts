// The first mail the reader prepares after the page starts costs several times what the next ones
// do: the sanitiser's and the checks' code is compiled and their tables are built on first use.
// Paid at a quiet moment on a small mail of the usual shapes, that cost no longer lands on the
// first long mail the user opens.
import { declaresDarkSupport, frameContent, hasRemoteContent, sanitizeMail, tooHeavyToFormat } from './safeHtml';

/** A small newsletter: styles, tables in tables, inline styles, links, a picture, a quote. */
export function warmUpMail(): string {
  const links = Array.from({ length: 40 }, (_, i) => `<a href="https://example.org/${i}" style="color:#1a73e8">Story ${i}</a>`).join(' ');
  const cell = `<td style="padding:4px"><p><b>News</b> <span>of the week</span><br>${links}</p><img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt=""></td>`;
  const table = `<table width="100%" cellpadding="0"><tr>${cell}</tr></table>`;
  return `<html><head><style>td { font-size: 14px }</style></head><body><div><table><tr><td>${table.repeat(4)}</td></tr></table><blockquote type="cite"><font face="Georgia">quoted</font></blockquote></div></body></html>`;
}

let warmed = false;

/** Prepares a small mail once as a long mail's first part is prepared; later calls do nothing. */
export function warmReader() {
  if (warmed) return;
  warmed = true;
  const mail = warmUpMail();
  try {
    tooHeavyToFormat(mail);
    hasRemoteContent(mail);
    declaresDarkSupport(mail);
    // As a long mail's first part is prepared.
    frameContent(sanitizeMail(mail));
  } catch {
    // Nothing is lost: the first mail opened pays the cost instead.
  }
}

/** `warmReader` when the page is next idle. */
export function warmReaderWhenIdle() {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => warmReader(), { timeout: 2_000 });
  else setTimeout(warmReader, 0);
}
