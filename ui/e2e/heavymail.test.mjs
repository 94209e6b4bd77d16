// Mail built to hold the window, in a real browser against a real engine: sanitising a slice at a
// time answers what one pass does, and clicks during rendering are all handled while the mail
// goes on to show. How long they wait is measured by bench/click_during_mail.mjs.
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { build } from 'esbuild';
import { addClickProbe, heavyMail, leftConversation, mailShown, serveHeavyMail } from './support/heavyMail.mjs';
import { eventually, useFileSession } from './support/session.mjs';

const s = useFileSession({}, { timeout: 20_000 });

const row = (id) => s.page.locator(`button[data-thread-id="${id}"]`);
const plainNote = 'This message is too large or too deeply nested to show with its formatting, so it is shown as plain text.';

// Markup whose sanitising turns on the sanitiser's finer rules: what it removes with or without
// content, foreign elements, parser tricks, text that looks like markup, the document's own parts.
const tricky = [
  '<p>a</p><script>x</script>',
  '  \n<p>leading white space</p>',
  '<html class="q" style="filter:none"><head><style>a{}</style><title>t</title></head><body class="b" style="color:red"><p>a</p><blockquote type="cite">q</blockquote></body></html>',
  '<svg onload=x><script>y</script><foreignObject><div><img src=x onerror=1></div></foreignObject></svg><math><mi><b>x</b></mi></math>',
  '<form><input name="attributes"><div>in a form</div></form>',
  '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript>',
  '<table><tr><td><div><a href="javascript:alert(1)">j</a><a id="x" name="y" href="https://e/">ok</a></div></td></tr></table>',
  '<template><p>t</p><script>x</script></template><p id="a">b</p>',
  '<!-- <img src=x> --><p>&lt;b</p><div><!-- c --></div>',
  '<body>text &lt;b<!-- <c --></body>',
  '<div><style><img src=x onerror=1></style><p>x</p></div>',
  '<a><table><a><p>x</a></table>',
  '<object data=x><embed src=y></object><iframe srcdoc="<script>1</script>"></iframe><details open ontoggle=1><summary>s</summary></details>',
  '<div id="user-content-x" data-x="1" aria-label="l"><p ping="x" target="_top" download contenteditable>p</p></div>',
  // Named elements that hide the parsed document's own parts, and a form's.
  '<img name="body"><img name="documentElement"><p>text</p>',
  '<img name="body"><form name="defaultView"></form><p>text</p>',
  '<img name="head"><img name="createElement"><img name="createTextNode"><img name="adoptNode"><p>text</p>',
  '<div><form><input name="parentNode"><input name="nextSibling"></form><p>after a form</p></div>',
];

// Texts long enough to go into a frame a part at a time: alone, in inline elements, between links,
// with a character of two halves where a part would end.
const words = (n) => 'Quarterly figures and a long line of words. '.repeat(Math.ceil(n / 44)).slice(0, n);
const longTexts = [
  `<p>${words(25_000)}</p>`,
  words(9_999) + '\u{1F600}' + words(30_000) + '<p>after</p>',
  `<div><span><b>${words(42_000)}</b></span> and <a href="https://example.org/">a link</a> ${words(12_000)}</div>`,
  `<pre>${(words(300) + '\n').repeat(100)}</pre>` + Array.from({ length: 1_200 }, (_, i) => `<a href="https://example.org/${i}">${i}</a>`).join(', '),
];

/** Random nestings of elements, attributes and text, the same on every run. */
function randomMarkup(count) {
  const tags = ['div', 'p', 'table', 'tr', 'td', 'span', 'a', 'b', 'form', 'svg', 'math', 'style', 'template', 'noscript', 'script', 'img', 'x-foo', 'select', 'option', 'center', 'li', 'ul', 'font', 'textarea', 'title', 'iframe', 'head', 'body', 'html'];
  const attributes = [' id="i"', ' name="attributes"', ' onclick="x"', ' href="javascript:1"', ' href="https://a/"', ' style="color:red"', ' class="c"', ' src="x"', ''];
  const texts = ['text', '&lt;b', '<!-- x -->', '<!-- <b -->'];
  let seed = 7;
  const pick = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
  const tree = (depth) => {
    if (depth > 7 || pick(3) === 0) return texts[pick(texts.length)];
    const tag = tags[pick(tags.length)];
    let markup = `<${tag}${attributes[pick(attributes.length)]}>`;
    for (let n = pick(4); n > 0; n--) markup += tree(depth + 1);
    return markup + (pick(5) ? `</${tag}>` : '');
  };
  return Array.from({ length: count }, () => Array.from({ length: 1 + pick(4) }, () => tree(0)).join(''));
}

/** A page with the reader's mail preparation bundled in as `window.__safe`. */
async function readerPage() {
  const bundle = await build({
    stdin: {
      contents:
        "import { sanitizeMailInSlices, sanitizeMail, frameContent, frameContentInSlices } from './src/lib/reader/safeHtml.ts';" +
        "import { feedInto, parsedBody, writeFirstPart } from './src/lib/reader/frameFeed.ts';" +
        "import { firstPartOf } from './src/lib/reader/firstPart.ts';" +
        'window.__safe = { sanitizeMailInSlices, sanitizeMail, frameContent, frameContentInSlices, feedInto, parsedBody, firstPartOf, writeFirstPart };',
      resolveDir: resolve(import.meta.dirname, '..'),
      loader: 'ts',
    },
    bundle: true,
    write: false,
    format: 'iife',
  });
  const page = await s.browser.context.newPage();
  await page.setContent('<!doctype html><title>reader</title>');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  return page;
}

test('sanitising a slice at a time answers what one pass answers, however finely it is cut', async () => {
  const page = await readerPage();
  try {
    const differences = await page.evaluate(async (inputs) => {
      const found = [];
      for (const html of inputs) {
        const whole = window.__safe.sanitizeMail(html);
        for (const runNodes of [1, 2, 3, 300]) {
          const sliced = await window.__safe.sanitizeMailInSlices(html, () => false, runNodes);
          if (sliced !== whole) found.push({ html, runNodes, whole, sliced });
        }
        const content = await window.__safe.frameContentInSlices(html, () => false);
        if (JSON.stringify(content) !== JSON.stringify(window.__safe.frameContent(whole))) found.push({ html, content });
      }
      return found;
    }, [...tricky, ...randomMarkup(400), ...heavyMail.filter((c) => c.compared).map((c) => c.html)]);
    assert.deepEqual(differences, []);
  } finally {
    await page.close();
  }
});

test('a mail fed into its frame a piece at a time builds the document written at once, however finely it is cut', async () => {
  const page = await readerPage();
  try {
    const differences = await page.evaluate(async (inputs) => {
      // Frames as the reader's: sandboxed, no script, the content after the head.
      const frameWith = async (content) => {
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-same-origin');
        const loaded = new Promise((r) => (frame.onload = r));
        frame.srcdoc = `<!doctype html><html><head><meta charset="utf-8"><style>p { color: red }</style></head><body>${content}</body></html>`;
        document.body.append(frame);
        await loaded;
        return frame;
      };
      const found = [];
      for (const html of inputs) {
        const { content } = window.__safe.frameContent(window.__safe.sanitizeMail(html));
        const written = await frameWith(content);
        const whole = written.contentDocument.documentElement.outerHTML;
        written.remove();
        // Long mails only in pieces sized by their cost: node by node they would take minutes.
        for (const pieceNodes of content.length > 20_000 ? [undefined] : [1, 3, undefined]) {
          const fed = await frameWith('');
          const seen = new Set();
          const body = await window.__safe.parsedBody(content, () => false);
          await window.__safe.feedInto(body, fed.contentDocument.body, { added: (node) => seen.add(node), pieceNodes }, () => false);
          const result = fed.contentDocument.documentElement.outerHTML;
          // Every node is seen once as it goes in, with its subtree or before its children.
          const seenWith = (el) => el && (seen.has(el) || seenWith(el.parentNode));
          const missed = [...fed.contentDocument.body.querySelectorAll('*')].filter((el) => !seenWith(el));
          fed.remove();
          if (result !== whole || missed.length) found.push({ html: html.slice(0, 200), pieceNodes, whole: whole.slice(0, 300), result: result.slice(0, 300), missed: missed.length });
        }
      }
      return found;
    }, [...tricky, ...randomMarkup(60), ...longTexts, ...heavyMail.filter((c) => c.compared).map((c) => c.html)]);
    assert.deepEqual(differences, []);
  } finally {
    await page.close();
  }
});

test("the rest of a mail whose first part is shown goes in after it: the document written at once, the first part's nodes kept where the whole begins with them", async () => {
  const page = await readerPage();
  try {
    const cut = (html, at) => {
      const tag = html.indexOf('<', at);
      return tag < 0 ? html : html.slice(0, tag);
    };
    const cases = [];
    // Cut before a tag, as the reader cuts, and anywhere (inside a tag, a text, a style).
    for (const html of [...tricky, ...randomMarkup(40), ...longTexts]) {
      for (const f of [0.25, 0.5, 0.8]) cases.push({ html, first: cut(html, Math.floor(html.length * f)) });
      cases.push({ html, first: html.slice(0, Math.floor(html.length / 3)) });
    }
    // First parts that are not the start of the whole: replaced by it.
    cases.push({ html: '<p>the whole</p><p>and more</p>', first: '<p>another mail</p>' });
    cases.push({ html: '<div><p>a</p><p>b</p></div>', first: '<div><p>a</p><p>c</p></div>' });
    cases.push({ html: '<table><tr><td>x</td></tr></table>text', first: '<table><tr><td>x</td><td>y</td></tr></table>' });
    // Newsletters as the reader cuts them: their first parts must be kept.
    const kept = [heavyMail.find((c) => c.name === 'a newsletter just under the element limit').html, heavyMail.find((c) => c.name === '5,000 links').html];
    for (const html of kept) cases.push({ html, mustKeep: true });
    const differences = await page.evaluate(async (cases) => {
      const frameWith = async (content) => {
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-same-origin');
        const loaded = new Promise((r) => (frame.onload = r));
        frame.srcdoc = `<!doctype html><html><head><meta charset="utf-8"></head><body>${content}</body></html>`;
        document.body.append(frame);
        await loaded;
        return frame;
      };
      const { sanitizeMail, frameContent, parsedBody, feedInto, firstPartOf, writeFirstPart } = window.__safe;
      const found = [];
      for (const c of cases) {
        const whole = frameContent(sanitizeMail(c.html)).content;
        const firstSource = c.first ?? firstPartOf(c.html);
        const first = frameContent(sanitizeMail(firstSource)).content;
        const written = await frameWith(whole);
        const expected = written.contentDocument.documentElement.outerHTML;
        written.remove();
        // The first part written into an empty document, as the reader writes it.
        const fed = await frameWith('');
        const body = fed.contentDocument.body;
        writeFirstPart(body, first);
        // The first part's own nodes, some changed as the reader changes them once shown.
        const before = new Set(body.querySelectorAll('*'));
        for (const el of before) el.classList.add('shown-first');
        const seen = new Set();
        await feedInto(await parsedBody(whole, () => false), body, { added: (node) => seen.add(node), shown: await parsedBody(first, () => false) }, () => false);
        for (const el of body.querySelectorAll('.shown-first')) {
          el.classList.remove('shown-first');
          if (!el.classList.length) el.removeAttribute('class');
        }
        const result = fed.contentDocument.documentElement.outerHTML;
        const seenWith = (el) => el && (seen.has(el) || seenWith(el.parentNode));
        const missed = [...body.querySelectorAll('*')].filter((el) => !before.has(el) && !seenWith(el)).length;
        const keptFirst = before.size > 0 && [...before].every((el) => el.isConnected);
        fed.remove();
        if (result !== expected || missed || (c.mustKeep && !keptFirst))
          found.push({ html: c.html.slice(0, 120), first: firstSource.slice(-60), missed, keptFirst, expected: expected.slice(0, 200), result: result.slice(0, 200) });
      }
      return found;
    }, cases);
    assert.deepEqual(differences, []);
  } finally {
    await page.close();
  }
});

describe('heavy mail', () => {
  let heavy;
  let probe;
  const mail = { html: '' };
  before(async () => {
    heavy = await serveHeavyMail(s.browser.context, mail);
    await s.page.goto(`${s.pages.origin}/`);
    await row('t2').waitFor();
    probe = await addClickProbe(s.page);
  });
  after(() => new Promise((r) => heavy?.close(r)));

  test('a long mail fed into its frame a piece at a time is shown as any other: quotes folded, fonts and animations tamed, links covered, the frame its height', async () => {
    const filler = '<div><p>Quarterly figures and a long line of words for the report.</p></div>'.repeat(2_000);
    mail.html =
      `<p><a href="https://example.org/top" style="font-family: Georgia">top link</a></p>${filler}` +
      '<p id="tail" style="font-family: Georgia; animation: spin 1s infinite">end of mail</p>' +
      '<div id="divRplyFwdMsg">From: someone</div><div id="quoted">quoted text</div>';
    await row('t2').click();
    await s.page.getByTestId('subject').waitFor();
    await row('t1').click();
    const frame = s.page.locator('iframe[title="Message"]');
    await eventually(
      () => frame.evaluate((f) => Boolean(f.contentDocument?.getElementById('user-content-quoted')) && !f.hasAttribute('aria-busy')),
      30_000,
      'the mail fed in',
    );
    const shown = () =>
      frame.evaluate((f) => {
        const d = f.contentDocument;
        const style = (id) => d.defaultView.getComputedStyle(d.getElementById(id));
        return {
          quoted: style('user-content-quoted').display,
          tail: d.getElementById('user-content-tail').getAttribute('style'),
          heightMatches: Math.abs(parseFloat(f.style.height) - Math.min(30_000, Math.ceil(d.body.getBoundingClientRect().height))) <= 1,
        };
      });
    assert.deepEqual(await shown(), { quoted: 'none', tail: '', heightMatches: true });
    assert.equal(await s.page.getByRole('link', { name: 'Email link: top link' }).count(), 1);
    await s.page.getByRole('button', { name: 'Show quoted text' }).click();
    assert.equal((await shown()).quoted, 'block');
  });

  test('a long mail shows its first part, sanitised, before the rest is ready; a link clicked meanwhile is opened, and every part follows, sanitised', async () => {
    const hostile = (where) => `<img src="x" onerror="parent.__ran='${where}'"><script>parent.__ran='${where} script'</script><a href="javascript:parent.__ran='${where} link'">${where} trap</a>`;
    const item = (i) => `<div class="item"><p>Part ${i}. ${'Quarterly figures and a long line of words for the report. '.repeat(24)}</p></div>`;
    const items = 200;
    mail.html =
      `<p><a id="early" href="https://example.org/early">early link</a></p>${hostile('head')}` +
      Array.from({ length: items }, (_, i) => item(i)).join('') +
      `${hostile('tail')}<p id="tail">end of mail</p>`;
    await row('t2').click();
    await s.page.getByTestId('subject').waitFor();
    const frame = s.page.locator('iframe[title="Message"]');
    // Looked at in every frame from the click on: the first part as drawn, before the rest is in,
    // and its link clicked there and then.
    const firstSeen = s.page.evaluate(
      () =>
        new Promise((resolve) => {
          const look = () => {
            const f = document.querySelector('iframe[title="Message"]');
            const d = f?.contentDocument;
            if (!d?.querySelector('meta[name="velmora-first-part"]') || !d.body?.firstChild || parseFloat(f.style.height) <= 0) return requestAnimationFrame(look);
            const link = d.querySelector('a[href="https://example.org/early"]');
            const seen = {
              busy: f.hasAttribute('aria-busy'),
              tail: Boolean(d.getElementById('user-content-tail')),
              items: d.querySelectorAll('.item').length,
              unsafe: d.querySelectorAll('script, [onerror], a[href^="javascript:" i]').length,
            };
            const click = new MouseEvent('click', { bubbles: true, cancelable: true, view: d.defaultView });
            resolve({ ...seen, followed: Boolean(link) && !link.dispatchEvent(click) });
          };
          requestAnimationFrame(look);
        }),
    );
    await row('t1').click();
    const first = await firstSeen;
    assert.deepEqual({ busy: first.busy, tail: first.tail, unsafe: first.unsafe, followed: first.followed }, { busy: true, tail: false, unsafe: 0, followed: true });
    // A screen's worth, the first part: the first piece of the whole fed in would hold about a
    // hundred of these parts.
    assert.ok(first.items < 25, `${first.items} parts shown first`);
    const opened = (await s.browser.calls()).filter((c) => c.command === 'shell:open_url').map((c) => c.args.url);
    assert.deepEqual(opened.slice(-1), ['https://example.org/early']);
    await eventually(() => frame.evaluate((f) => Boolean(f.contentDocument?.getElementById('user-content-tail')) && !f.hasAttribute('aria-busy')), 60_000, 'the whole mail');
    const whole = await frame.evaluate((f) => {
      const d = f.contentDocument;
      return {
        items: d.querySelectorAll('.item').length,
        firstParts: d.querySelectorAll('meta[name="velmora-first-part"]').length,
        scripts: d.querySelectorAll('script').length,
        handlers: d.querySelectorAll('[onerror]').length,
        scriptLinks: [...d.querySelectorAll('a[href]')].filter((a) => /^javascript:/i.test(a.getAttribute('href'))).length,
        ran: window.__ran ?? null,
      };
    });
    assert.deepEqual(whole, { items, firstParts: 1, scripts: 0, handlers: 0, scriptLinks: 0, ran: null });
  });

  test('a long mail opened while the reading pane is hidden shows its first part at its height once the pane is shown, and only then the rest', async () => {
    const items = 200;
    mail.html = Array.from({ length: items }, (_, i) => `<div class="item"><p>Part ${i}. ${'Quarterly figures and a long line of words for the report. '.repeat(24)}</p></div>`).join('') + '<p id="tail">end of mail</p>';
    await row('t2').click();
    await s.page.getByTestId('subject').waitFor();
    const frame = s.page.locator('iframe[title="Message"]');
    // The pane is built hidden and shown a task later; held hidden here, rendering steps of the
    // hidden frame come before it is shown on every run, not only when the machine is slow.
    const setPaneHidden = (hidden) => s.page.evaluate((hidden) => (document.querySelector('main').style.display = hidden ? 'none' : ''), hidden);
    await setPaneHidden(true);
    let first;
    try {
      await row('t1').click();
      await eventually(() => frame.evaluate((f) => Boolean(f.contentDocument?.querySelector('meta[name="velmora-first-part"]') && f.contentDocument.body?.firstChild)), 30_000, 'the first part written');
      // Two rendering steps of the page, hidden: the frame's size watch reports, and whatever it
      // sets off runs.
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // Shown again, and looked at in every frame from then on: the first part as first drawn.
      first = await s.page.evaluate(
        () =>
          new Promise((resolve) => {
            const look = () => {
              const f = document.querySelector('iframe[title="Message"]');
              const d = f?.contentDocument;
              if (!d?.body?.firstChild || parseFloat(f.style.height) <= 0) return requestAnimationFrame(look);
              resolve({ busy: f.hasAttribute('aria-busy'), tail: Boolean(d.getElementById('user-content-tail')), items: d.querySelectorAll('.item').length });
            };
            document.querySelector('main').style.display = '';
            requestAnimationFrame(look);
          }),
      );
    } finally {
      await setPaneHidden(false);
    }
    assert.deepEqual({ busy: first.busy, tail: first.tail }, { busy: true, tail: false });
    assert.ok(first.items < 25, `${first.items} parts shown first`);
    await eventually(() => frame.evaluate((f) => Boolean(f.contentDocument?.getElementById('user-content-tail')) && !f.hasAttribute('aria-busy')), 60_000, 'the whole mail');
    assert.equal(await frame.evaluate((f) => f.contentDocument.querySelectorAll('.item').length), items);
  });

  test('every long mail gets a fresh frame document of its own policy, also when a frame loaded before the click is taken for it', async () => {
    const long = (name) =>
      `<p id="name">${name}</p><img src="https://remote.example/${name}.png" alt="">` +
      `<div>${'<p>Quarterly figures and a long line of words for the report.</p>'.repeat(2_500)}</div>`;
    const { subject } = (await s.engine.request('GET', '/threads/t1')).body;
    // The page's frames: the reader's, and any kept ready, with what each shows and may load.
    const frames = () =>
      s.page.evaluate(() =>
        [...document.querySelectorAll('iframe')].map((f) => {
          const d = f.contentDocument;
          return {
            reader: f.title === 'Message',
            sandbox: f.getAttribute('sandbox'),
            tabindex: f.getAttribute('tabindex'),
            images: /img-src ([^;]*)/.exec(d?.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '')?.[1] ?? null,
            names: [...(d?.querySelectorAll('[id$="name"]') ?? [])].map((p) => p.textContent),
            text: d?.body?.textContent.length ?? 0,
            loaded: d?.readyState === 'complete',
            earlier: f === window.__earlier,
          };
        }),
      );
    const reader = async () => (await frames()).filter((f) => f.reader);
    const kept = async () => (await frames()).filter((f) => !f.reader);
    // Remembers the frame kept ready now (none, where the browser cannot move a frame), to tell it later.
    const rememberKept = () =>
      s.page.evaluate(() => {
        window.__earlier = [...document.querySelectorAll('iframe')].find((f) => f.title !== 'Message') ?? null;
        return window.__earlier !== null;
      });
    const open = async (name) => {
      mail.html = long(name);
      await row('t2').click();
      await leftConversation(s.page, subject);
      await row('t1').click();
      await eventually(async () => (await mailShown(s.page, subject)) && (await reader())[0]?.names.includes(name), 30_000, name);
    };
    // A frame kept ready holds an empty document, loaded.
    const settle = () =>
      eventually(async () => {
        const ready = await kept();
        return ready.length === 1 && ready[0].loaded && ready[0].text === 0 && ready[0].names.length === 0;
      }, 10_000, 'a frame kept ready');
    const shown = async () => (await reader()).map(({ sandbox, tabindex, images, names, earlier }) => ({ sandbox, tabindex, images, names, earlier }));
    const loadImages = async (on) => {
      await s.page.keyboard.press('Control+,');
      await s.page.getByRole('dialog', { name: 'Settings' }).waitFor();
      await s.page.getByRole('tab', { name: 'Reading' }).click();
      await s.page.getByRole('switch', { name: 'Load remote images automatically' }).setChecked(on);
      await s.page.getByRole('button', { name: 'Done' }).click();
    };

    // A frame is made ready once mail is read.
    await row('t2').click();
    await leftConversation(s.page, subject);
    await settle();
    assert.ok(await rememberKept());
    await open('first');
    // The frame kept ready is the one showing the mail, under the same sandbox and policy, and in
    // the order of the keyboard as any.
    assert.deepEqual(await shown(), [{ sandbox: 'allow-same-origin', tabindex: null, images: 'data:', names: ['first'], earlier: true }]);
    // Its pictures allowed, the mail gets a document of its own with the looser policy.
    await s.page.getByRole('button', { name: 'Load images' }).click();
    await eventually(async () => (await reader())[0]?.images === 'data: https:' && (await reader())[0].names.includes('first'), 10_000, 'the pictures allowed');
    assert.equal((await reader())[0].earlier, false);

    // The next long mail takes the next frame made ready: it shows that mail alone, under the
    // policy its own settings give.
    await settle();
    assert.ok(await rememberKept());
    await open('second');
    assert.deepEqual(await shown(), [{ sandbox: 'allow-same-origin', tabindex: null, images: 'data:', names: ['second'], earlier: true }]);

    // A frame made ready under other settings is not taken: pictures allowed for every mail and
    // then no longer, the next mail is shown under the stricter policy, in a frame of its own.
    await settle();
    await loadImages(true);
    await open('third');
    assert.equal((await reader())[0].images, 'data: https:');
    await settle();
    assert.ok(await rememberKept());
    await loadImages(false);
    await open('fourth');
    assert.deepEqual(await shown(), [{ sandbox: 'allow-same-origin', tabindex: null, images: 'data:', names: ['fourth'], earlier: false }]);
  });

  test('clicks while a heavy mail is being shown are all handled and the mail shows; past the limits it is plain text with a note', async () => {
    const { subject } = (await s.engine.request('GET', '/threads/t1')).body;
    for (const c of heavyMail) {
      mail.html = c.html;
      await row('t2').click();
      await leftConversation(s.page, subject);
      await s.page.evaluate(() => (window.__clickWaits = []));
      await row('t1').click();
      // Clicks go on while the mail is taken in, prepared and laid out, each sent as soon as the
      // one before was taken in by the browser.
      let clicking = true;
      let sent = 0;
      const clicker = (async () => {
        do {
          await s.page.mouse.click(probe.x, probe.y);
          sent++;
        } while (clicking);
      })();
      try {
        await eventually(() => mailShown(s.page, subject), 30_000, c.name);
      } finally {
        clicking = false;
        await clicker;
      }
      // Every click sent reaches its handler: none is lost while the page works.
      await eventually(async () => (await s.page.evaluate(() => window.__clickWaits.length)) === sent, 10_000, `${c.name}: ${sent} clicks handled`);
      if (c.plain) {
        await s.page.getByText(plainNote).waitFor();
        assert.equal(await s.page.locator('iframe[title="Message"]').count(), 0, c.name);
        assert.ok((await s.page.getByTestId('plain-mail').textContent()).length > 0, c.name);
      } else {
        assert.equal(await s.page.getByText(plainNote).count(), 0, c.name);
      }
    }
    // Nothing in the last mail moves, whether its animation came from a style sheet or inline.
    const still = await s.page.evaluate(() => {
      const d = document.querySelector('iframe[title="Message"]').contentDocument;
      return ['spin', 'inline'].map((id) => {
        const style = d.defaultView.getComputedStyle(d.getElementById(`user-content-${id}`));
        return `${style.animationName}/${style.transitionDuration}`;
      });
    });
    assert.deepEqual(still, ['none/0s', 'none/0s']);
  });
});
