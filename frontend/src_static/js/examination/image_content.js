import { element } from '../shared/dom.js';
import { NEUTRAL_ADJUSTMENTS, paint } from './picture.js';
import { viewerBundle } from './bundles.js';

// The content of a window that shows a flat image. Adjustments, view and angles carry over from
// one version of the image to the next.
export class ImageContent {
  element = element('div', { class: 'viewer-viewport', oncontextmenu: (event) => event.preventDefault() });
  adjustments = NEUTRAL_ADJUSTMENTS;
  hasPicture = false;

  #stage = null;
  #disposed = false;
  #showing = Promise.resolve();

  // Pictures appear in the order of the calls.
  show(picture, pixelAspect = 1) {
    const showNow = async () => {
      const { Stage } = await viewerBundle;
      if (this.#disposed) return;
      this.#stage ??= new Stage(this.element);
      await this.#stage.show(picture, pixelAspect, this.#painter(picture));
      this.hasPicture = true;
    };
    this.#showing = this.#showing.then(showNow, showNow);
    return this.#showing;
  }

  adjust(kind, value) {
    this.#setAdjustments({ ...this.adjustments, [kind]: value });
  }

  invert() {
    this.adjust('inverted', !this.adjustments.inverted);
  }

  rotate(degrees) {
    if (this.hasPicture) this.#stage.rotate(degrees);
  }

  flip(direction) {
    if (this.hasPicture) this.#stage.flip(direction);
  }

  reset() {
    this.#setAdjustments(NEUTRAL_ADJUSTMENTS);
    if (this.hasPicture) this.#stage.reset();
  }

  snapshot() {
    return this.hasPicture ? this.#stage.snapshot() : null;
  }

  dispose() {
    this.#disposed = true;
    this.#showing.catch(() => {}).then(() => this.#stage?.dispose());
  }

  #setAdjustments(adjustments) {
    this.adjustments = adjustments;
    if (this.hasPicture) this.#stage.render();
  }

  // The stage asks once per frame at most, however fast a slider moves.
  #painter(picture) {
    const canvas = element('canvas');
    let painted = null;
    return () => {
      if (painted !== this.adjustments) paint(canvas, picture, this.adjustments);
      painted = this.adjustments;
      return canvas;
    };
  }
}
