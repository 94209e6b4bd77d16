// Started by the page document (app.html) while the page's modules load. The locale's date data
// that a page's first date formatter loads is kept by the whole page process, so loading it here,
// off the page's thread, makes the conversation list's own first formatters quick: made on the
// page's thread, the first one held it for tens of milliseconds, hundreds on a busy machine.
try {
  new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(0);
  new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' }).format(0);
  new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' }).format(0);
} catch (e) {
  // A locale that cannot be loaded here is loaded, or refused, by the page when it needs it.
}
close();
