import { describe, expect, test } from 'vitest';
import { mailFontById, mailFonts } from './mailFonts';

describe('mail fonts', () => {
  const cases = [
    { id: 'inter', faces: 14, family: '"Inter Variable", system-ui' },
    { id: 'geist', faces: 10, family: '"Geist Variable", system-ui' },
    { id: 'plex', faces: 12, family: '"IBM Plex Sans Variable", system-ui' },
    { id: 'literata', faces: 14, family: '"Literata Variable", Georgia' },
    { id: 'garamond', faces: 14, family: '"EB Garamond Variable", Georgia' },
    { id: 'source-serif', faces: 12, family: '"Source Serif 4 Variable", Georgia' },
    { id: 'system', faces: 0, family: '-apple-system, BlinkMacSystemFont' },
  ];
  test('the table is in its order', () => {
    expect(mailFonts.map((f) => f.id)).toEqual(cases.map((c) => c.id));
  });
  for (const c of cases) {
    test(`${c.id} has its faces with absolute addresses`, () => {
      const font = mailFontById(c.id);
      expect(font.css.match(/@font-face/g)?.length ?? 0).toBe(c.faces);
      expect(font.family.startsWith(c.family)).toBe(true);
      for (const url of font.css.matchAll(/url\("([^"]+)"\)/g)) expect(url[1]).toMatch(/^http:\/\/localhost\//);
      if (c.faces) expect(font.css).toContain("format('woff2-variations')");
    });
  }
  test('normal faces come before italic ones and carry their subset range', () => {
    const css = mailFontById('geist').css;
    expect(css.indexOf('font-style: italic')).toBeGreaterThan(css.lastIndexOf('font-style: normal'));
    expect(mailFontById('literata').css).toContain('unicode-range: U+1F00-1FFF');
    expect(css).not.toContain('U+1F00-1FFF');
  });
  test('an unknown id yields Inter', () => {
    expect(mailFontById('comic').id).toBe('inter');
  });
});
