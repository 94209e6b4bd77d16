// The mails the reader benches open, by name: the shapes that hold a browser longest.
// Printed by `node bench/heavy_mails.mjs NAME` for the benches outside node.

/** A newsletter of tables in tables holding `links` links, twenty to a table, about 50 bytes a link: under the element limit for formatted display. */
function linkNewsletter(links) {
  const head = '<html><head><style>td { font-size: 14px }</style></head><body><table><tr><td>';
  const blocks = [];
  for (let i = 0; i < links; i += 20) {
    const row = Array.from({ length: Math.min(20, links - i) }, (_, k) => `<a href="https://ex.org/${i + k}">Story ${i + k}</a>`).join(' ');
    blocks.push(`<table width="100%"><tr><td style="padding:4px">${row}</td></tr></table>`);
  }
  return `${head}${blocks.join('')}</td></tr></table></body></html>`;
}

export const heavyMails = {
  // Past the limits for formatted display: shown as plain text.
  '5mb': () => '<div>' + '<p>Quarterly figures and a long line of words for the report.</p>'.repeat(80_000) + '</div>',
  // One paragraph of 5,000 links.
  links: () => Array.from({ length: 5_000 }, (_, i) => `<a href="https://example.org/${i}">link ${i}</a> `).join(''),
  // A newsletter of about 250 KB holding 5,000 links.
  newsletter: () => linkNewsletter(5_000),
  // One line: what drawing a conversation costs whatever its mail.
  line: () => '<p>See you on Thursday.</p>',
};

if (import.meta.url === `file://${process.argv[1]}`) process.stdout.write(heavyMails[process.argv[2]]());
