// A recording with several frames is a volume. It is never downloaded: the server decodes it once and renders every
// view. The window shows the preparation's progress, then the three orthogonal slices in true proportion, and a jaw
// curve drawn on the axial slice gives the panorama and a cross-section through it.

import { element } from '../shared/dom.js';
import { getFile, getJson, isAbort, newestOnly, postJson, RequestError, withQuery } from '../shared/http.js';
import { originalRef } from '../shared/recordings.js';

const API = '/patient/api/volume';
const POLL_MS = 400;
const SECTION_WIDTH_MM = 60;
const AXES = [
  { axis: 'axial', label: 'Axial' },
  { axis: 'coronal', label: 'Koronal' },
  { axis: 'sagittal', label: 'Sagittal' },
];

export function isVolume(metadata) {
  return metadata.numFrames > 1 && !metadata.isRaster;
}

// Takes over a window whose recording has turned out to be a volume.
export async function openVolume(viewerWindow) {
  const content = new VolumeContent(viewerWindow);
  viewerWindow.setContent(content);
  await content.open();
}

class VolumeContent {
  element = element('div', { class: 'volume-view' });
  #window;
  #path;
  #signal;
  #urls = new Set();
  #metadata = {};
  #slices = new Map();
  #curve = [];
  #curveLine = null;
  #curveHint = null;
  #clearCurve = null;
  #panorama = null;
  #section = null;
  #position = 0.5;
  #nextPanorama = newestOnly();
  #nextSection = newestOnly();

  constructor(viewerWindow) {
    this.#window = viewerWindow;
    this.#path = originalRef(viewerWindow.recording);
    this.#signal = viewerWindow.signal;
  }

  async open() {
    const progress = element('div', { class: 'progress' }, element('div'));
    const message = element('p', { class: 'muted' }, 'Volumen wird vorbereitet...');
    const waiting = element('div', { class: 'volume-waiting', role: 'status' }, message, progress);
    this.element.append(waiting);
    try {
      await this.#prepare((job) => {
        progress.firstChild.style.width = `${job.progress ?? 0}%`;
        message.textContent = job.message ?? message.textContent;
      });
      this.#metadata = await getJson(withQuery(`${API}/metadata`, { path: this.#path }), { signal: this.#signal });
      waiting.remove();
      this.#build();
      this.#window.setQuality('Volumen');
    } catch (error) {
      if (isAbort(error)) return;
      waiting.remove();
      const reason = error instanceof RequestError ? error.message : '';
      this.#window.showProblem(`Das Volumen konnte nicht geladen werden. ${reason}`);
    }
  }

  async #prepare(report) {
    const started = await postJson(`${API}/prepare`, { path: this.#path }, { signal: this.#signal });
    for (;;) {
      const job = await getJson(started.status_url, { signal: this.#signal });
      report(job);
      if (job.state === 'ready') return;
      if (job.state === 'error') throw new RequestError(job.error || job.message || '');
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      this.#signal.throwIfAborted();
    }
  }

  // Millimetres per pixel along rows, columns and frames; 1 each where the archive says nothing.
  get #spacing() {
    const [row = 1, column = 1, frame = 1] = (this.#metadata.spacing ?? []).map(Number);
    return { row: row || 1, column: column || 1, frame: frame || 1 };
  }

  #extent(axis) {
    const { rows, cols, numFrames } = this.#metadata;
    return { axial: numFrames, coronal: rows, sagittal: cols }[axis];
  }

  // Width and height in millimetres, so that the browser keeps the true proportion.
  #proportion(axis) {
    const { rows, cols, numFrames } = this.#metadata;
    const { row, column, frame } = this.#spacing;
    if (axis === 'axial') return [cols * column, rows * row];
    if (axis === 'coronal') return [cols * column, numFrames * frame];
    return [rows * row, numFrames * frame];
  }

  #build() {
    const grid = element('div', { class: 'volume-grid' });
    for (const { axis, label } of AXES) grid.append(this.#slicePane(axis, label));
    grid.append(this.#curvePane());
    this.element.append(grid);
  }

  #slicePane(axis, label) {
    const count = Math.max(this.#extent(axis), 1);
    const image = element('img', { class: 'volume-image', alt: `${label}e Schicht`, draggable: 'false' });
    const [width, height] = this.#proportion(axis);
    image.style.aspectRatio = `${width} / ${height}`;
    const slider = element('input', {
      type: 'range',
      min: 0,
      max: count - 1,
      value: Math.floor(count / 2),
      'aria-label': `${label}e Schicht`,
    });
    const caption = element('span', { class: 'muted' });
    const load = newestOnly();
    const show = async () => {
      caption.textContent = `${label} ${Number(slider.value) + 1} / ${count}`;
      const url = withQuery(`${API}/slice`, { path: this.#path, axis, index: slider.value, format: 'png' });
      await this.#showImage(image, url, load());
    };
    slider.addEventListener('input', show);
    const stage = element('div', { class: 'volume-stage' }, image);
    stage.addEventListener(
      'wheel',
      (event) => {
        event.preventDefault();
        slider.value = Number(slider.value) + Math.sign(event.deltaY);
        show();
      },
      { passive: false },
    );
    if (axis === 'axial') this.#addCurveDrawing(stage, image);
    this.#slices.set(axis, { image, slider, show });
    show();
    return element('figure', { class: 'volume-pane' }, stage, element('figcaption', {}, caption, slider));
  }

  // Clicks on the axial slice add curve points, normalised to the image as displayed.
  #addCurveDrawing(stage, image) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'volume-curve');
    svg.setAttribute('viewBox', '0 0 1 1');
    svg.setAttribute('preserveAspectRatio', 'none');
    this.#curveLine = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
    svg.append(this.#curveLine);
    stage.append(svg);
    image.addEventListener('click', (event) => {
      const box = image.getBoundingClientRect();
      const x = (event.clientX - box.left) / box.width;
      const y = (event.clientY - box.top) / box.height;
      this.#curve.push({ x, y });
      this.#drawCurve();
      if (this.#curve.length >= 2) this.#showCurveViews();
    });
  }

  // The hint stands until the first point; clearing is offered while there is a curve.
  #drawCurve() {
    this.#curveLine.setAttribute('points', this.#curve.map(({ x, y }) => `${x},${y}`).join(' '));
    this.#curveHint.hidden = this.#curve.length > 0;
    this.#clearCurve.hidden = this.#curve.length === 0;
  }

  #curvePane() {
    this.#panorama = element('img', { class: 'volume-image', alt: 'Panorama', draggable: 'false' });
    this.#section = element('img', { class: 'volume-image', alt: 'Querschnitt', draggable: 'false' });
    // The panorama's left column is the end of the curve.
    this.#panorama.addEventListener('click', (event) => {
      const box = this.#panorama.getBoundingClientRect();
      this.#position = 1 - (event.clientX - box.left) / box.width;
      this.#showSection();
    });
    this.#clearCurve = element(
      'button',
      {
        type: 'button',
        class: 'btn btn-secondary',
        hidden: true,
        onclick: () => {
          this.#curve = [];
          this.#drawCurve();
          this.#panorama.removeAttribute('src');
          this.#section.removeAttribute('src');
        },
      },
      'Kurve löschen',
    );
    this.#curveHint = element('p', { class: 'muted' }, 'Klicken Sie im axialen Bild entlang des Kiefers, um eine Kurve zu zeichnen.');
    // Above the views, which a long curve makes tall: the button stays in sight.
    return element(
      'figure',
      { class: 'volume-pane volume-curve-pane' },
      element('figcaption', {}, this.#curveHint, this.#clearCurve),
      element('div', { class: 'volume-stage' }, this.#panorama),
      element('div', { class: 'volume-stage' }, this.#section),
    );
  }

  // The panorama is as wide as the curve is long, the cross-section as wide as the server cuts it.
  #setCurveProportions() {
    const { rows, cols, numFrames } = this.#metadata;
    const { row, column, frame } = this.#spacing;
    let length = 0;
    for (let index = 1; index < this.#curve.length; index++) {
      const [a, b] = [this.#curve[index - 1], this.#curve[index]];
      length += Math.hypot((b.x - a.x) * cols * column, (b.y - a.y) * rows * row);
    }
    const height = numFrames * frame;
    this.#panorama.style.aspectRatio = `${Math.max(length, 1)} / ${height}`;
    this.#section.style.aspectRatio = `${SECTION_WIDTH_MM} / ${height}`;
  }

  async #showCurveViews() {
    this.#setCurveProportions();
    const body = { path: this.#path, points: this.#curve, format: 'png' };
    await this.#showImage(this.#panorama, null, this.#nextPanorama(), `${API}/panorama`, body);
    await this.#showSection();
  }

  async #showSection() {
    if (this.#curve.length < 2) return;
    const body = {
      path: this.#path,
      points: this.#curve,
      mode: 'tsa',
      position: this.#position,
      widthMm: SECTION_WIDTH_MM,
      format: 'png',
    };
    await this.#showImage(this.#section, null, this.#nextSection(), `${API}/reformat`, body);
  }

  // GET `url`, or POST `body` to `postUrl`, and show the answer in `image`.
  async #showImage(image, url, signal, postUrl = null, body = null) {
    const linked = AbortSignal.any ? AbortSignal.any([signal, this.#signal]) : signal;
    try {
      const { blob } = postUrl
        ? await getFile(postUrl, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body),
            signal: linked,
          })
        : await getFile(url, { signal: linked });
      const source = URL.createObjectURL(blob);
      this.#urls.add(source);
      const previous = image.src;
      image.src = source;
      if (previous.startsWith('blob:')) {
        URL.revokeObjectURL(previous);
        this.#urls.delete(previous);
      }
    } catch (error) {
      if (isAbort(error)) return;
      const reason = error instanceof RequestError ? error.message : '';
      this.#window.showProblem(`Die Ansicht konnte nicht geladen werden. ${reason}`, { somethingShown: true });
    }
  }

  dispose() {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls.clear();
  }
}
