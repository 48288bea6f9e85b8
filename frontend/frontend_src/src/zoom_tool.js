import { getEnabledElement } from '@cornerstonejs/core';
import { BaseTool } from '@cornerstonejs/tools';

const WHEEL_STEP = 1.15;
const DRAG_PIXELS_PER_DOUBLING = 150;
// How many times the viewport's shorter side the image's width may span.
const SMALLEST_SIZE = 0.1;
const LARGEST_SIZE = 100;

// Zooms by wheel, drag and pinch. Cornerstone's own tool jumps on a canvas viewport whenever the
// display is scaled, and cannot zoom with one finger and with two.
export class ZoomTool extends BaseTool {
  static toolName = 'Zoom';

  constructor(toolProps = {}) {
    super(toolProps, { supportedInteractionTypes: ['Mouse', 'Touch'] });
  }

  mouseWheelCallback({ detail }) {
    zoom(detail.element, WHEEL_STEP ** -detail.wheel.direction, detail.points.canvas);
  }

  mouseDragCallback({ detail }) {
    zoom(detail.element, 2 ** (-detail.deltaPoints.canvas[1] / DRAG_PIXELS_PER_DOUBLING), detail.startPoints.canvas);
  }

  touchDragCallback(event) {
    const { element, currentPointsList, lastPointsList, currentPoints, lastPoints } = event.detail;
    if (currentPointsList.length < 2) return this.mouseDragCallback(event);
    if (lastPointsList.length < 2) return;
    zoom(element, spread(currentPointsList) / spread(lastPointsList), lastPoints.canvas, currentPoints.canvas);
  }
}

function spread([first, second]) {
  return Math.hypot(first.canvas[0] - second.canvas[0], first.canvas[1] - second.canvas[1]) || 1;
}

// The point of the image that is at `from` on the canvas ends up at `to`.
function zoom(element, factor, from, to = from) {
  const { viewport } = getEnabledElement(element);
  const image = viewport.getCornerstoneImage();
  if (!image) return;
  const anchor = viewport.canvasToWorld(from);
  const unit = Math.min(viewport.canvas.width, viewport.canvas.height) / image.width;
  const scale = Math.min(Math.max(viewport.getCamera().scale * factor, SMALLEST_SIZE * unit), LARGEST_SIZE * unit);
  viewport.setCamera({ scale });

  const drifted = viewport.canvasToWorld(to);
  viewport.setCamera({
    focalPoint: viewport.getCamera().focalPoint.map((value, axis) => value + anchor[axis] - drifted[axis]),
  });
  viewport.render();
}
