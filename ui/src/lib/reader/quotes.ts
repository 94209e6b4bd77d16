// The quoted part of a plain-text reply, so the reader can fold it.

export type SplitBody = { text: string; quoted: string };

const wroteLine = /^On .+ wrote:\s*$/;
const originalMessageLine = /^-{2,}\s*Original Message\s*-{2,}$/i;

function quoteStart(lines: string[]): number {
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (wroteLine.test(line) || originalMessageLine.test(line.trim())) return i;
    if (line.startsWith('>') && lines.slice(i).every((l) => l.startsWith('>') || l.trim() === '')) return i;
  }
  return -1;
}

export function splitQuoted(body: string): SplitBody {
  const lines = body.split(/\r?\n/);
  const at = quoteStart(lines);
  if (at < 0) return { text: body, quoted: '' };
  return { text: lines.slice(0, at).join('\n').trimEnd(), quoted: lines.slice(at).join('\n') };
}

export function stripQuoteMarkers(text: string): string {
  return text.replace(/^> ?/gm, '');
}
