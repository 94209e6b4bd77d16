// The fonts a user may choose for message bodies. Each font's faces are written with absolute
// addresses on the program's own origin, so the same text also works inside the message frame.

const sans = 'system-ui, -apple-system, "Segoe UI", sans-serif';
const serif = 'Georgia, "Times New Roman", serif';

const unicodeRanges: Record<string, string> = {
  'cyrillic-ext': 'U+460-52F, U+1C80-1C8A, U+20B4, U+2DE0-2DFF, U+A640-A69F, U+FE2E-FE2F',
  cyrillic: 'U+301, U+400-45F, U+490-491, U+4B0-4B1, U+2116',
  'greek-ext': 'U+1F00-1FFF',
  greek: 'U+370-377, U+37A-37F, U+384-38A, U+38C, U+38E-3A1, U+3A3-3FF',
  vietnamese:
    'U+102-103, U+110-111, U+128-129, U+168-169, U+1A0-1A1, U+1AF-1B0, U+300-301, U+303-304, U+308-309, U+323, U+329, U+1EA0-1EF9, U+20AB',
  'latin-ext':
    'U+100-2BA, U+2BD-2C5, U+2C7-2CC, U+2CE-2D7, U+2DD-2FF, U+304, U+308, U+329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF',
  latin:
    'U+0000-00FF, U+131, U+152-153, U+2BB-2BC, U+2C6, U+2DA, U+2DC, U+304, U+308, U+329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD',
};
const subsetOrder = ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin'];

// Every variable face file of the six families, as built asset addresses.
const files = import.meta.glob('/node_modules/@fontsource-variable/*/files/*-wght-*.woff2', {
  eager: true,
  query: '?url',
  import: 'default',
}) as Record<string, string>;

export type FontFile = { path: string; url: string };

type Family = { prefix: string; family: string; weights: string };

/** The @font-face rules of one family, normal faces before italic ones, subsets in table order. */
export function faceRules(f: Family, all: FontFile[], base: string): string {
  const rules: string[] = [];
  for (const style of ['normal', 'italic']) {
    for (const subset of subsetOrder) {
      const name = `/${f.prefix}-${subset}-wght-${style}.woff2`;
      const file = all.find((x) => x.path.endsWith(`/@fontsource-variable/${f.prefix}/files${name}`));
      if (!file) continue;
      const url = new URL(file.url, base).href;
      rules.push(
        `@font-face { font-family: '${f.family}'; font-style: ${style}; font-display: swap; ` +
          `font-weight: ${f.weights}; src: url("${url}") format('woff2-variations'); ` +
          `unicode-range: ${unicodeRanges[subset]}; }`,
      );
    }
  }
  return rules.join('\n');
}

export type MailFont = { id: string; name: string; family: string; css: string };

const families: { id: string; name: string; f: Family | null; fallback: string }[] = [
  { id: 'inter', name: 'Inter', f: { prefix: 'inter', family: 'Inter Variable', weights: '100 900' }, fallback: sans },
  { id: 'geist', name: 'Geist', f: { prefix: 'geist', family: 'Geist Variable', weights: '100 900' }, fallback: sans },
  {
    id: 'plex',
    name: 'IBM Plex Sans',
    f: { prefix: 'ibm-plex-sans', family: 'IBM Plex Sans Variable', weights: '100 700' },
    fallback: sans,
  },
  {
    id: 'literata',
    name: 'Literata',
    f: { prefix: 'literata', family: 'Literata Variable', weights: '200 900' },
    fallback: serif,
  },
  {
    id: 'garamond',
    name: 'EB Garamond',
    f: { prefix: 'eb-garamond', family: 'EB Garamond Variable', weights: '400 800' },
    fallback: serif,
  },
  {
    id: 'source-serif',
    name: 'Source Serif',
    f: { prefix: 'source-serif-4', family: 'Source Serif 4 Variable', weights: '200 900' },
    fallback: serif,
  },
  { id: 'system', name: 'System', f: null, fallback: '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif' },
];

/** The mail-font table for a page whose address is `base`. */
export function buildMailFonts(all: FontFile[], base: string): MailFont[] {
  return families.map(({ id, name, f, fallback }) => ({
    id,
    name,
    family: f ? `"${f.family}", ${fallback}` : fallback,
    css: f ? faceRules(f, all, base) : '',
  }));
}

// The page's own address, not its origin: a custom scheme's origin may read "null".
const pageAddress = typeof location !== 'undefined' ? location.href : 'http://localhost/';

export const mailFonts: MailFont[] = buildMailFonts(
  Object.entries(files).map(([path, url]) => ({ path, url })),
  pageAddress,
);

/** The font whose id is `id`, or the first of the table. */
export function mailFontById(id: string): MailFont {
  return mailFonts.find((f) => f.id === id) ?? mailFonts[0];
}

let installed = false;

/** Adds one style element with every mail font's faces to the page head, once. */
export function installMailFonts() {
  if (installed || typeof document === 'undefined') return;
  installed = true;
  const style = document.createElement('style');
  style.textContent = mailFonts.map((f) => f.css).join('\n');
  document.head.appendChild(style);
}
