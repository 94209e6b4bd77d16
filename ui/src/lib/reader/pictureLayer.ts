// Pictures of a mail shown in dark mode keep their own colours. The inverted mail cannot give
// them back through a second filter (each filter step clamps its colour values), so each picture
// is shown again, unfiltered, at its place in a layer outside the inverted body, and the filtered
// one beneath is made transparent (it keeps its room, its link and its clicks).
import { pictureLayerClass, pictureLayerOnClass, unloadedPictureMark } from './safeHtml';

/** Hides a picture that failed to load, so it takes no room. */
export function hideIfBroken(target: EventTarget | null) {
  const img = target as HTMLImageElement | null;
  if (!img || img.tagName !== 'IMG') return;
  if (!img.complete || img.naturalWidth > 0) return;
  if (!img.getAttribute('src') && !img.getAttribute('srcset')) return;
  img.style.setProperty('display', 'none', 'important');
}

export class PictureLayer {
  private readonly layer: HTMLElement;
  private copies = new Map<HTMLImageElement, HTMLImageElement>();

  private constructor(private readonly doc: Document) {
    this.layer = doc.createElement('div');
    this.layer.className = pictureLayerClass;
    this.layer.setAttribute('aria-hidden', 'true');
    doc.documentElement.appendChild(this.layer);
    doc.documentElement.classList.add(pictureLayerOnClass);
  }

  /** A layer for a document whose body is inverted; none for any other. */
  static forInverted(doc: Document): PictureLayer | null {
    const view = doc.defaultView;
    if (!view || !doc.body || view.getComputedStyle(doc.body).filter === 'none') return null;
    return new PictureLayer(doc);
  }

  /** Puts every shown picture's copy over it; called whenever the document's layout may have moved. */
  place() {
    const view = this.doc.defaultView;
    if (!view) return;
    const seen = new Set<HTMLImageElement>();
    for (const img of this.doc.body.querySelectorAll('img')) {
      const unloaded = img.complete && img.naturalWidth === 0;
      if (img.hasAttribute(unloadedPictureMark) !== unloaded) img.toggleAttribute(unloadedPictureMark, unloaded);
      const box = this.contentBox(img, view);
      if (!box) continue;
      seen.add(img);
      let copy = this.copies.get(img);
      if (!copy) {
        copy = this.doc.createElement('img');
        copy.alt = '';
        this.copies.set(img, copy);
        this.layer.appendChild(copy);
      }
      if (copy.getAttribute('src') !== img.currentSrc) copy.setAttribute('src', img.currentSrc);
      const style = view.getComputedStyle(img);
      copy.style.cssText =
        `left: ${box.left}px !important; top: ${box.top}px !important; width: ${box.width}px !important; ` +
        `height: ${box.height}px !important; object-fit: ${style.objectFit}; object-position: ${style.objectPosition}; ` +
        `border-radius: ${style.borderRadius};`;
    }
    for (const [img, copy] of this.copies)
      if (!seen.has(img)) {
        copy.remove();
        this.copies.delete(img);
      }
  }

  // The picture's content box in document coordinates, or null when it shows nothing.
  private contentBox(img: HTMLImageElement, view: Window) {
    if (!img.currentSrc || !img.complete || img.naturalWidth === 0) return null;
    const rect = img.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) return null;
    const s = view.getComputedStyle(img);
    if (s.visibility === 'hidden' || s.display === 'none') return null;
    const px = (v: string) => parseFloat(v) || 0;
    const left = rect.left + view.scrollX + px(s.borderLeftWidth) + px(s.paddingLeft);
    const top = rect.top + view.scrollY + px(s.borderTopWidth) + px(s.paddingTop);
    const width = rect.width - px(s.borderLeftWidth) - px(s.paddingLeft) - px(s.borderRightWidth) - px(s.paddingRight);
    const height = rect.height - px(s.borderTopWidth) - px(s.paddingTop) - px(s.borderBottomWidth) - px(s.paddingBottom);
    if (width <= 0 || height <= 0) return null;
    return { left, top, width, height };
  }
}
