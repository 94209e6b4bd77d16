// Runs in the mail page, shared by the reader benches of both browsers: opens conversation `t2`,
// then `t1` (whose last message the bench has replaced), and times the click on `t1` to the mail
// shown. Watched meanwhile: a timer asked for every millisecond (its longest wait is the longest
// time the page could not run anything) and animation frames (the longest time between two).
// `__readerOpen()` resolves with the figures; it also writes them into the title as "done {...}".
(() => {
  const row = (id) => document.querySelector(`button[data-thread-id="${id}"]`);
  const quiet = (ms) => new Promise((r) => setTimeout(r, ms));
  // Looked at in every frame, the state that frame draws: a timer would wait behind the
  // reader's own tasks where the browser runs those first.
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));
  async function until(check) {
    while (!check()) await nextFrame();
  }
  // The mail shown: its text for a mail shown as plain text; for a formatted one its frame with
  // the mail's document taken in and nothing still going into it.
  function state() {
    const plain = document.querySelector('[data-testid="plain-mail"]');
    if (plain) return plain.textContent ? 'all' : 'none';
    const frame = document.querySelector('iframe[title="Message"]');
    const d = frame?.contentDocument;
    if (!d?.querySelector('meta[name="velmora-frame"]') || !d.body?.firstChild || parseFloat(frame.style.height) <= 0) return 'none';
    return d.readyState === 'complete' && !frame.hasAttribute('aria-busy') ? 'all' : 'first';
  }
  window.__readerOpen = async () => {
    await until(() => row('t1') && row('t2'));
    row('t2').click();
    await until(() => document.querySelector('[data-testid="subject"]'));
    await quiet(1000);
    let hold = 0;
    let gap = 0;
    let watching = true;
    let last = performance.now();
    // The holds of 25 ms and more, by when they began, to set beside the page's marks and frames.
    const holds = [];
    const tick = () => {
      const now = performance.now();
      hold = Math.max(hold, now - last);
      if (now - last >= 25) holds.push([last, now - last]);
      last = now;
      if (watching) setTimeout(tick, 1);
    };
    setTimeout(tick, 1);
    let lastFrame = performance.now();
    const frames = [];
    const frame = () => {
      const now = performance.now();
      frames.push(now);
      gap = Math.max(gap, now - lastFrame);
      lastFrame = now;
      if (watching) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const start = performance.now();
    performance.mark('reader-open-click');
    row('t1').click();
    let first = null;
    let all = null;
    await until(() => state() !== 'none');
    first = performance.now() - start;
    performance.mark('reader-open-first');
    await until(() => state() === 'all');
    all = performance.now() - start;
    await quiet(500);
    watching = false;
    // The page's own marks after the click (a build with marks in it), by their time from it.
    const marks = performance
      .getEntriesByType('mark')
      .filter((m) => m.startTime >= start && !m.name.startsWith('reader-open'))
      .map((m) => `${m.name} +${Math.round(m.startTime - start)}`);
    // A frame begun within a hold: after its callbacks the browser works out style and layout and
    // paints, which in a web view without a graphics processor costs by the area that changed.
    const longHolds = holds
      .filter(([at, ms]) => at + ms > start)
      .map(([at, ms]) => {
        const inside = frames.filter((f) => f > at && f < at + ms).map((f) => `+${Math.round(f - start)}`);
        return `${Math.round(ms)} at +${Math.round(at - start)}` + (inside.length ? ` (frame ${inside.join(' ')})` : '');
      });
    const figures = { first: Math.round(first), all: Math.round(all), hold: Math.round(hold), gap: Math.round(gap), marks, longHolds };
    document.title = 'done ' + JSON.stringify(figures);
    return figures;
  };
})();
