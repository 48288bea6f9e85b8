import { cache, Enums, imageLoader, utilities } from '@cornerstonejs/core';
import { annotation, cancelActiveManipulations } from '@cornerstonejs/tools';
import { ANNOTATION_COLOR, angleText, engine, toolGroup } from './engine.js';

// Every version of an image is this wide in world coordinates, so the view and the measured
// angles stay in place when a better version replaces the preview.
const WORLD_WIDTH = 100;
const SNAPSHOT_SIZE = 2400;

let lastId = 0;

// A Cornerstone viewport that places one picture: pan, zoom, orientation and angles.
export class Stage {
  #id = `stage-${++lastId}`;
  #element;
  #paint = null;
  #viewport;
  #observer = new ResizeObserver(() => this.#resize());
  #image = null;
  #worldHeight = 0;
  #rotation = 0;
  #mirrored = false; // Left to right, before the rotation.

  // `element` must be in the document.
  constructor(element) {
    this.#element = element;
    engine.enableElement({ viewportId: this.#id, type: Enums.ViewportType.STACK, element });
    toolGroup.addViewport(this.#id, engine.id);
    this.#viewport = engine.getViewport(this.#id);
    this.#observer.observe(element);
  }

  // `pixelAspect` is the height of a pixel divided by its width. `paint` returns a canvas with the
  // picture as it should look at that moment. One call must have finished before the next.
  async show({ width, height, planes }, pixelAspect, paint) {
    const previous = this.#image;
    const view = previous && this.#currentView();
    const spacing = WORLD_WIDTH / width;
    const image = imageLoader.createAndCacheLocalImage(`picture:${++lastId}`, {
      scalarData: new Uint8Array(planes[0].buffer, 0, width * height),
      dimensions: [width, height],
      spacing: [spacing, spacing * pixelAspect],
      frameOfReferenceUID: this.#id,
    });
    Object.assign(image, { windowWidth: 256, windowCenter: 128, render: () => this.#draw() });
    // The viewport asks for the modality of every image it shows; a local image has none of its own.
    utilities.genericMetadataProvider.add(image.imageId, { type: 'generalSeriesModule', metadata: { modality: 'OT' } });

    await this.#viewport.setStack([image.imageId]);
    if (previous) release(previous);
    this.#image = image;
    this.#paint = paint;
    this.#worldHeight = height * spacing * pixelAspect;
    for (const angle of this.#angles()) {
      Object.assign(angle.metadata, { referencedImageId: image.imageId, referencedImageURI: undefined });
      angle.invalidated = true;
    }
    this.#applyView(view ?? this.#fittedView());
    this.#draw();
  }

  render() {
    this.#viewport.render();
  }

  // Turns and mirrors what is on the screen, whatever was done to it before.
  rotate(degrees) {
    this.#reorient(this.#rotation + degrees, this.#mirrored);
  }

  flip(direction) {
    this.#reorient((direction === 'horizontal' ? 0 : 180) - this.#rotation, !this.#mirrored);
  }

  reset() {
    this.#removeAngles();
    this.#rotation = 0;
    this.#mirrored = false;
    this.#applyView(this.#fittedView());
  }

  // The visible part of the picture with its angles, at a resolution fit for printing.
  snapshot() {
    const corners = [
      [0, 0, 0],
      [WORLD_WIDTH, this.#worldHeight, 0],
    ].map((point) => this.#viewport.worldToCanvas(point));
    const visible = (axis, limit) =>
      corners.map((corner) => Math.min(Math.max(corner[axis], 0), limit)).sort((a, b) => a - b);
    const [left, right] = visible(0, this.#element.clientWidth);
    const [top, bottom] = visible(1, this.#element.clientHeight);
    if (right - left < 1 || bottom - top < 1) return null;

    const scale = SNAPSHOT_SIZE / Math.max(right - left, bottom - top);
    const canvas = document.createElement('canvas');
    canvas.width = Math.round((right - left) * scale);
    canvas.height = Math.round((bottom - top) * scale);
    const context = canvas.getContext('2d');
    context.setTransform(scale, 0, 0, scale, -left * scale, -top * scale);
    this.#drawPicture(context);
    for (const angle of this.#angles()) this.#drawAngle(context, angle.data);
    return canvas;
  }

  dispose() {
    this.#observer.disconnect();
    this.#removeAngles();
    toolGroup.removeViewports(engine.id, this.#id);
    engine.disableElement(this.#id);
    if (this.#image) release(this.#image);
  }

  #angles() {
    return annotation.state.getAllAnnotations().filter(({ metadata }) => metadata.FrameOfReferenceUID === this.#id);
  }

  #removeAngles() {
    if (this.#image) cancelActiveManipulations(this.#element);
    for (const { annotationUID } of this.#angles()) annotation.state.removeAnnotation(annotationUID);
  }

  #reorient(rotation, mirrored) {
    const view = this.#currentView();
    this.#rotation = (rotation + 360) % 360;
    this.#mirrored = mirrored;
    this.#applyView(view);
  }

  // A view is the zoom, where 1 just fits the window, and the world point in the window's middle.
  #fittedView() {
    return { zoom: 1, center: [WORLD_WIDTH / 2, this.#worldHeight / 2, 0] };
  }

  #currentView() {
    return {
      zoom: this.#viewport.getCamera().scale / this.#fittingScale(),
      center: this.#viewport.canvasToWorld(this.#middle()),
    };
  }

  // Of the canvas, which keeps its old size while the element is being resized.
  #middle() {
    const { width, height } = this.#viewport.canvas;
    return [width / 2 / devicePixelRatio, height / 2 / devicePixelRatio];
  }

  #applyView({ zoom, center }) {
    this.#viewport.setRotationCPU(this.#rotation);
    this.#viewport.setCamera({ flipHorizontal: this.#mirrored, scale: zoom * this.#fittingScale() });
    // The focal point that the camera reports is stale after the canvas has been resized, so the
    // shift is measured on the canvas itself.
    const middle = this.#viewport.canvasToWorld(this.#middle());
    const { focalPoint } = this.#viewport.getCamera();
    this.#viewport.setCamera({ focalPoint: focalPoint.map((value, axis) => value + center[axis] - middle[axis]) });
    this.render();
  }

  // Cornerstone's scale counts canvas pixels for the shorter side of an image pixel.
  #fittingScale() {
    const { width, height } = this.#viewport.canvas;
    const [across, down] =
      this.#rotation % 180 === 0 ? [WORLD_WIDTH, this.#worldHeight] : [this.#worldHeight, WORLD_WIDTH];
    return (
      Math.min(width / across, height / down) * Math.min(this.#image.columnPixelSpacing, this.#image.rowPixelSpacing)
    );
  }

  #resize() {
    const { clientWidth, clientHeight } = this.#element;
    if (this.#viewport.isDisabled || clientWidth === 0 || clientHeight === 0) return;
    const view = this.#image && this.#currentView();
    this.#viewport.canvas.width = Math.round(clientWidth * devicePixelRatio);
    this.#viewport.canvas.height = Math.round(clientHeight * devicePixelRatio);
    if (!view) return;
    this.#applyView(view);
    this.#draw(); // Resizing has cleared the canvas; waiting for the next frame would flicker.
  }

  #draw() {
    if (!this.#image) return;
    const context = this.#viewport.canvas.getContext('2d');
    context.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
    this.#drawPicture(context);
  }

  // Both draw in the viewport's CSS pixels.
  #drawPicture(context) {
    const picture = this.#paint();
    const [origin, right, bottom] = [
      [0, 0, 0],
      [WORLD_WIDTH, 0, 0],
      [0, this.#worldHeight, 0],
    ].map((point) => this.#viewport.worldToCanvas(point));
    context.fillStyle = 'black';
    context.fillRect(0, 0, this.#element.clientWidth + 1, this.#element.clientHeight + 1);
    context.save();
    context.transform(
      right[0] - origin[0],
      right[1] - origin[1],
      bottom[0] - origin[0],
      bottom[1] - origin[1],
      ...origin,
    );
    context.imageSmoothingQuality = 'high';
    context.drawImage(picture, 0, 0, 1, 1);
    context.restore();
  }

  #drawAngle(context, { handles, cachedStats }) {
    const degrees = Object.values(cachedStats).at(-1)?.angle;
    if (handles.points.length < 3 || !Number.isFinite(degrees)) return;
    const points = handles.points.map((point) => this.#viewport.worldToCanvas(point));
    context.strokeStyle = context.fillStyle = ANNOTATION_COLOR;
    context.beginPath();
    for (const point of points) context.lineTo(...point);
    context.stroke();
    context.font = '15px Roboto, sans-serif';
    context.fillText(angleText(degrees), points[1][0] + 10, points[1][1] - 10);
  }
}

function release(image) {
  cache.removeImageLoadObject(image.imageId, { force: true });
}
