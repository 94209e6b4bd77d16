// After the static adapter has written the page document: the main window's own modules and
// style sheet are asked for by the document, beside the router's, instead of only once the router
// has started and found the route (a second round of fetching and compiling before the first
// render). The notch window, served the same document, does not ask for them.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

/** The static adapter `base`, then the main page's preloads added to `document` in the output. */
export function withMainPagePreload(base, { pages, document }) {
  return {
    name: base.name,
    async adapt(builder) {
      await base.adapt(builder);
      const files = await mainPageFiles(builder);
      const path = join(pages, document);
      const html = readFileSync(path, 'utf8');
      const wanted = files.filter((f) => !html.includes(`/${f.href}"`));
      if (wanted.length === 0) return;
      const list = JSON.stringify(wanted.map((f) => [f.rel, `/${f.href}`]));
      const script =
        `<script>if (location.pathname === '/') ${list}.forEach(function (f) {` +
        ` var link = document.createElement('link'); link.rel = f[0]; if (f[0] === 'preload') link.as = 'style';` +
        ` link.crossOrigin = ''; link.href = f[1]; document.head.appendChild(link); });</script>`;
      // Before the first style sheet: an inline script after one waits until it has loaded. The
      // style sheet is asked for as the router will ask for it (anonymous CORS), so it is used.
      const at = html.indexOf('<link href="/_app/');
      if (at < 0) throw new Error(`${document} has no module links to put the main page's preloads before`);
      writeFileSync(path, `${html.slice(0, at)}${script}\n\t\t${html.slice(at)}`);
    },
  };
}

/** The modules and style sheets of the route "/" (its leaf node), from the built server manifest. */
async function mainPageFiles(builder) {
  const server = builder.getServerDirectory();
  const file = join(server, 'main-page-manifest.js');
  writeFileSync(file, `export const manifest = ${builder.generateManifest({ relativePath: '.' })};\n`);
  try {
    const { manifest } = await import(pathToFileURL(file).href);
    const route = manifest._.routes.find((r) => r.id === '/');
    if (!route?.page) throw new Error('no main page route "/" in the build');
    const node = await manifest._.nodes[route.page.leaf]();
    return [
      ...node.imports.map((href) => ({ rel: 'modulepreload', href })),
      ...node.stylesheets.map((href) => ({ rel: 'preload', href })),
    ];
  } finally {
    rmSync(file, { force: true });
  }
}
