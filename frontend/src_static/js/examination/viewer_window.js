import { closeButton, element } from '../shared/dom.js';
import { errorState } from '../shared/feedback.js';
import { takenAt, title } from '../shared/recordings.js';

// The frame around one open recording. Its content is an object with `element` and `dispose()`
// and as many of these as it supports; the tools skip the others:
//   adjustments, adjust(kind, value), invert(), rotate(degrees), flip(direction), reset(),
//   snapshot() (a canvas for printing, or null)
export class ViewerWindow {
  content = null;
  metadata = null; // Set once the server has described the image.

  #closing = new AbortController();
  #spinner = element('span', { class: 'spinner', role: 'status', 'aria-label': 'Bild wird geladen' });
  #quality = element('span', { class: 'viewer-quality' });
  #notices = element('div', { class: 'viewer-notices' });
  #problem = null;

  constructor(recording, onClose) {
    this.recording = recording;
    this.body = element('div', { class: 'viewer-body' }, this.#notices);
    const caption = [element('strong', {}, title(recording)), element('span', { class: 'muted' }, takenAt(recording))];
    const header = element(
      'header',
      { class: 'viewer-header' },
      element('div', { class: 'viewer-title' }, caption),
      this.#spinner,
      this.#quality,
      closeButton('Bild schließen', onClose),
    );
    this.element = element(
      'section',
      { class: 'viewer-window', tabindex: 0, 'aria-label': title(recording) },
      header,
      this.body,
    );
    this.setBusy(true);
  }

  // Aborted when the window closes; pass it to every request.
  get signal() {
    return this.#closing.signal;
  }

  setContent(content) {
    this.content?.dispose();
    this.content?.element.remove();
    this.content = content;
    this.body.prepend(content.element);
  }

  setBusy(busy) {
    this.#spinner.hidden = !busy;
    this.element.setAttribute('aria-busy', busy);
  }

  // Names the version on display.
  setQuality(label) {
    this.#quality.textContent = label;
  }

  // A remark over the lower edge of the image.
  addNotice(text, tone) {
    return this.#notices.appendChild(element('p', { class: `notice ${tone}`, role: 'alert' }, text));
  }

  // In place of the image, or as a notice where there is still something to see.
  showProblem(text, { somethingShown = false } = {}) {
    this.clearProblem();
    this.#problem = somethingShown ? this.addNotice(text, 'error') : this.body.appendChild(errorState(text));
  }

  clearProblem() {
    this.#problem?.remove();
  }

  dispose() {
    this.#closing.abort();
    this.content?.dispose();
    this.element.remove();
  }
}
