// Pictures with known colours for pixel checks, and reading pixels back from a screenshot.
import { execFileSync } from 'node:child_process';

/** Saturated colours that a double filter visibly dulls. */
export const testColours = [
  [246, 0, 9],
  [4, 0, 251],
  [0, 200, 30],
  [250, 220, 0],
];

/**
 * An uncompressed BMP of `colours` side by side, each a `size` × `size` square, as a data
 * address (any engine shows it, and it needs no encoder).
 */
export function colourBlocksBmp(colours = testColours, size = 40) {
  const width = colours.length * size;
  const rowBytes = Math.ceil((width * 3) / 4) * 4;
  const pixels = rowBytes * size;
  const buf = Buffer.alloc(54 + pixels);
  buf.write('BM', 0);
  buf.writeUInt32LE(54 + pixels, 2);
  buf.writeUInt32LE(54, 10);
  buf.writeUInt32LE(40, 14);
  buf.writeInt32LE(width, 18);
  buf.writeInt32LE(size, 22);
  buf.writeUInt16LE(1, 26);
  buf.writeUInt16LE(24, 28);
  buf.writeUInt32LE(pixels, 34);
  for (let y = 0; y < size; y++)
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colours[Math.floor(x / size)];
      const at = 54 + y * rowBytes + x * 3;
      buf[at] = b;
      buf[at + 1] = g;
      buf[at + 2] = r;
    }
  return `data:image/bmp;base64,${buf.toString('base64')}`;
}

/** The colour of one pixel of a PNG file, read with ImageMagick. */
export function pixelAt(file, x, y) {
  const text = execFileSync('convert', [file, '-crop', `1x1+${Math.round(x)}+${Math.round(y)}`, '+repage', 'txt:-'], { encoding: 'utf8' });
  const m = text.match(/#([0-9A-Fa-f]{6})/);
  if (!m) throw new Error(`no pixel in: ${text}`);
  const v = parseInt(m[1], 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

/** Whether two colours differ by at most `levels` in every channel. */
/** The lightness of the lightest pixel of the picture in `file`, from 0 (black) to 1 (white). */
export function lightest(file) {
  return Number(execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:maxima]', 'info:'], { encoding: 'utf8' }));
}

export function closeColour(a, b, levels = 8) {
  return a.every((v, i) => Math.abs(v - b[i]) <= levels);
}
