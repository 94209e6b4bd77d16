import { describe, expect, test } from 'vitest';
import { parseMailto } from './mailto';
import { splitQuoted, stripQuoteMarkers } from './quotes';
import { rememberedContent } from './frameCache';
import {
  declaresDarkSupport,
  defuse,
  elementCount,
  formattedLimits,
  framePolicy,
  hasRemoteContent,
  nestingDepth,
  plainTextOf,
  quoteSelectors,
  tooHeavyToFormat,
} from './safeHtml';

describe('remote content', () => {
  const cases: [string, boolean][] = [
    ['<img src="//cdn.example/a.png">', true],
    ['<img alt="x" src=\'https://cdn.example/a.png\'>', true],
    ['<IMG SRC= "http://cdn.example/a.png">', true],
    ['<img src="data:image/png;base64,AAAA">', false],
    ['<img src="cid:part1">', false],
    ['<img srcset="a.png 1x, //cdn.example/b.png 2x">', true],
    ['<td background="https://cdn.example/bg.png">', true],
    ['<video poster="//cdn.example/p.png">', true],
    ['<div style="background: url( \'https://cdn.example/x.png\')">', true],
    ['<div style="background: url(data:image/png;base64,AA)">', false],
    ['<link rel="stylesheet" href="https://cdn.example/s.css">', true],
    ['<svg><image href="https://cdn.example/i.png"/></svg>', true],
    ['<style>@import "https://cdn.example/s.css";</style>', true],
    ['<style>@import url(//cdn.example/s.css);</style>', true],
    ['<a href="https://example.com">a link is not content</a>', false],
    ['<p>see https://example.com</p>', false],
  ];
  test.each(cases)('%s → %s', (html, remote) => expect(hasRemoteContent(html)).toBe(remote));
});

describe('dark declarations', () => {
  const cases: [string, boolean][] = [
    ['<style>@media (prefers-color-scheme: dark) { body { color: #fff } }</style>', true],
    ['<style>@media (PREFERS-COLOR-SCHEME:DARK) {}</style>', true],
    ['<meta name="color-scheme" content="light dark">', false],
    ['<style>:root { color-scheme: light dark; }</style>', true],
    ['<div style="color-scheme:dark">', true],
    ['<style>:root { color-scheme: light; } .dark { }</style>', false],
    ['<p>dark chocolate</p>', false],
  ];
  test.each(cases)('%s → %s', (html, dark) => expect(declaresDarkSupport(html)).toBe(dark));
});

describe('defusing the sanitised mail', () => {
  const cases: [string, string][] = [
    ['<meta http-equiv="refresh"></meta>', '<x-meta http-equiv="refresh"></x-meta>'],
    ['<BASE href="https://evil.example/">', '<x-BASE href="https://evil.example/">'],
    ['<link rel="stylesheet" href="x.css">', '<x-link rel="stylesheet" href="x.css">'],
    ['<img src="//cdn.example/a.png">', '<img src="https://cdn.example/a.png">'],
    ['<img src= \'//cdn.example/a.png\'>', '<img src= \'https://cdn.example/a.png\'>'],
    ['<img srcset="//a.example/1.png 2x">', '<img srcset="https://a.example/1.png 2x">'],
    ['<td background=//bg.example/x.png>', '<td background=https://bg.example/x.png>'],
    ['<p style="background:url( \'//bg.example/x.png\')">', '<p style="background:url( \'https://bg.example/x.png\')">'],
    ['<img src="/local.png">', '<img src="/local.png">'],
    ['<a href="///triple">', '<a href="///triple">'],
    ['<metadata>', '<metadata>'],
  ];
  test.each(cases)('%s', (input, output) => expect(defuse(input)).toBe(output));
});

describe('frame policy', () => {
  test('remote images only over https, fonts from the page only with a font of its own', () => {
    expect(framePolicy(false, null, 'app://x')).toBe(
      "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; media-src 'none'; base-uri 'none'; form-action 'none'",
    );
    expect(framePolicy(true, { family: 'A', css: '@font-face{}' }, 'app://x')).toContain(
      "img-src data: https:; font-src data: 'self' app://x;",
    );
    expect(framePolicy(true, { family: 'A', css: '@font-face{}' }, 'null')).toContain("font-src data: 'self';");
    expect(framePolicy(true, { family: 'A', css: '' }, 'app://x')).toContain('font-src data:;');
  });
});

describe('quote patterns', () => {
  test('the id patterns also match the ids the sanitiser prefixed', () => {
    for (const id of ['divRplyFwdMsg', 'appendonsend']) {
      expect(quoteSelectors).toContain(`#${id}`);
      expect(quoteSelectors).toContain(`#user-content-${id}`);
      expect(quoteSelectors).toContain(`#user-content-${id} ~ *`);
    }
    expect(quoteSelectors[0]).toBe('blockquote[type="cite"]');
  });
});

describe('mailto addresses', () => {
  const cases: [string, { to: string; cc: string; subject: string; body: string }][] = [
    ['mailto:ann@example.com', { to: 'ann@example.com', cc: '', subject: '', body: '' }],
    [
      'MAILTO:ann@example.com?cc=bob@example.com&subject=Hello%20there',
      { to: 'ann@example.com', cc: 'bob@example.com', subject: 'Hello there', body: '' },
    ],
    ['mailto:?to=c%40example.com&Subject=a&subject=b', { to: 'c@example.com', cc: '', subject: 'b', body: '' }],
    ['mailto:a@example.com?to=b@example.com&body=%E0%A4', { to: 'a@example.com, b@example.com', cc: '', subject: '', body: '%E0%A4' }],
  ];
  test.each(cases)('%s', (address, fields) => expect(parseMailto(address)).toEqual(fields));
});

describe('plain-text quotes', () => {
  const cases: [string, string, { text: string; quoted: string }][] = [
    ['no quote', 'Hi\nthere', { text: 'Hi\nthere', quoted: '' }],
    [
      'a reply header starts the quote',
      'On Mon, 3 Jun 2024, Ann wrote:\n> hello',
      { text: '', quoted: 'On Mon, 3 Jun 2024, Ann wrote:\n> hello' },
    ],
    ['one own line and markers', 'Sure.\n> hello\n>\n> bye', { text: 'Sure.', quoted: '> hello\n>\n> bye' }],
    ['markers not running to the end are own text', '> a\nmine\n', { text: '> a\nmine\n', quoted: '' }],
    ['five hyphens', 'Yes  \n-----Original Message-----\nFrom: x', { text: 'Yes', quoted: '-----Original Message-----\nFrom: x' }],
    ['spaced, any case', 'Yes\n  --  original MESSAGE ---\nx', { text: 'Yes', quoted: '  --  original MESSAGE ---\nx' }],
    ['one hyphen is not enough', 'Yes\n-Original Message-\nx', { text: 'Yes\n-Original Message-\nx', quoted: '' }],
  ];
  test.each(cases)('%s', (_, body, parts) => expect(splitQuoted(body)).toEqual(parts));

  test('markers and one following space go', () => {
    expect(stripQuoteMarkers('> a\n>b\n>  c\nd')).toBe('a\nb\n c\nd');
  });
});

describe('mail too heavy to format', () => {
  const nested = (n: number) => '<table><tr><td>'.repeat(n) + 'x' + '</td></tr></table>'.repeat(n);
  const depths: [string, string, number][] = [
    ['flat text', 'just text', 0],
    ['siblings', '<div>a</div><div>b</div><div>c</div>', 1],
    ['nested divs', '<div><div><span>a</span></div></div>', 3],
    ['empty and self-closed elements', '<div><br><img src="x"><hr/><x-tag/></div>', 1],
    ['unclosed paragraphs and cells', '<div><p>a<p>b<p>c<ul><li>1<li>2</ul></div>', 2],
    ['nested tables', nested(50), 50],
    ['stray closing tags', '</div></div><div><b>x</b></div>', 2],
    ['a "/" ending an unquoted value closes the tag', '<div><a href=x/><span title="a/b">y</span></div>', 2],
    ['a "/" before a space does not', '<q/ ><b>x</b></q>', 2],
    ['upper-case names, a column group closed by what follows', '<DIV><TABLE><COLGROUP><COL><TR><TD><BR><Span>x</SPAN></TD></TR></TABLE></DIV>', 3],
    ['names past eight letters, and with ":", "-" and digits', '<blockquote><colgroups><o:p><x-card-2>a</x-card-2></o:p></colgroups></blockquote>', 4],
    ['lone "<", "</" and "<" before a space or digit are text', '<div>a < b </ c <3 <<b>x</b></div>', 2],
    ['a tag never ended ends the count', '<div><span>a</span><b title="x', 2],
    ['">" inside a quoted value ends the tag early', '<div title="a>b"><i>c</i></div>', 2],
  ];
  test.each(depths)('%s', (_name, html, depth) => expect(nestingDepth(html, 1_000)).toBe(depth));

  test('counting stops past the limit', () => expect(nestingDepth(nested(10_000), 300)).toBe(301));

  const counts: [string, string, number][] = [
    ['flat text', 'just text', 0],
    ['opening tags only', '<div><p>a</p><br><img src="x"/></div>', 4],
    ['comments, doctype, closing tags and a lone "<"', '<!doctype html><!-- <p> --></div> a < b <3', 1],
    ['upper case and custom tags', '<TABLE><x-card></x-card></TABLE>', 2],
  ];
  test.each(counts)('%s', (_name, html, count) => expect(elementCount(html, 1_000)).toBe(count));

  test('element counting stops past the limit', () => expect(elementCount('<p>x</p>'.repeat(10_000), 300)).toBe(301));

  const { elements } = formattedLimits;
  const heavy: [string, string, boolean][] = [
    ['a newsletter', '<table><tr><td>' + '<p><a href="https://example.com/">link</a></p>'.repeat(500) + '</td></tr></table>', false],
    ['as many elements as the limit', '<p>x</p>'.repeat(elements), false],
    ['one element more', '<p>x</p>'.repeat(elements + 1), true],
    ['10,000-deep nesting', nested(10_000), true],
    ['over the size limit', '<p>' + 'x'.repeat(formattedLimits.chars) + '</p>', true],
  ];
  test.each(heavy)('%s → %s', (_name, html, expected) => expect(tooHeavyToFormat(html)).toBe(expected));

  test('plain text keeps breaks and words, drops styles and decodes entities', () => {
    const html = '<html><head><style>p { color: red }</style></head><body><p>Hello&nbsp;<b>there</b> &amp; you</p>' +
      '<!-- hidden --><div>Line&#32;two<br>Line &#x33;</div><script>x()</script></body></html>';
    expect(plainTextOf(html)).toBe('Hello\u00a0there & you\nLine two\nLine 3');
  });

  test('plain text of a huge mail is cut', () => {
    const text = plainTextOf('<p>' + 'word '.repeat(100_000) + '</p>');
    expect(text.length).toBe(100_001);
    expect(text.endsWith('…')).toBe(true);
    const markup = plainTextOf('<div><span class="a-long-class-name">w</span></div>'.repeat(40_000));
    // Only the first million characters of markup are read: about a fifth of these 2 MB.
    expect(markup.endsWith('w…') || markup.endsWith('\n…')).toBe(true);
    expect(markup.split('\n').length).toBeLessThan(40_000 / 2);
  });
});

describe('prepared mail content', () => {
  test('is prepared once per mail and the oldest of many goes first', () => {
    let prepared = 0;
    const prepare = (tag: string) => () => {
      prepared++;
      return { content: tag, ownDark: false };
    };
    expect(rememberedContent('<p>one</p>', prepare('one')).content).toBe('one');
    expect(rememberedContent('<p>one</p>', prepare('again')).content).toBe('one');
    expect(prepared).toBe(1);
    for (let i = 0; i < 16; i++) rememberedContent(`<p>${i}</p>`, prepare(String(i)));
    expect(rememberedContent('<p>one</p>', prepare('fresh')).content).toBe('fresh');
    expect(rememberedContent('<p>15</p>', prepare('x')).content).toBe('15');
  });

  test('a huge mail is not held', () => {
    const huge = '<p>' + 'x'.repeat(1_000_000) + '</p>';
    expect(rememberedContent(huge, () => ({ content: 'first', ownDark: false })).content).toBe('first');
    expect(rememberedContent(huge, () => ({ content: 'second', ownDark: false })).content).toBe('second');
  });
});
