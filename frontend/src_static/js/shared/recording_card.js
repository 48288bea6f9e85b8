import { element } from './dom.js';
import { PLACEHOLDER_URL, checkPageStillHolds, takenAt, thumbnailUrl, title } from './recordings.js';

export function thumbnail(recording) {
  const image = element('img', {
    class: 'recording-thumbnail',
    loading: 'lazy',
    draggable: 'false',
    alt: '',
    src: thumbnailUrl(recording),
  });
  image.addEventListener(
    'error',
    () => {
      image.src = PLACEHOLDER_URL;
      checkPageStillHolds();
    },
    { once: true },
  );
  return image;
}

// The icon of the archive that a patient or recording comes from. Not every archive has one.
export function sourceIcon({ source_icon_url: url, source_title: name }, size) {
  if (!url) return null;
  return element('img', {
    src: url,
    alt: name,
    title: name,
    width: size,
    height: size,
    onerror: (event) => event.target.remove(),
  });
}

// A thumbnail with title, date and archive. With an `onclick` among the attributes it is a button.
export function recordingCard(recording, attributes = {}) {
  return element(
    attributes.onclick ? 'button' : 'div',
    { class: 'recording-card', type: attributes.onclick && 'button', title: title(recording), ...attributes },
    thumbnail(recording),
    element(
      'span',
      { class: 'recording-caption' },
      element('strong', {}, title(recording)),
      element('span', { class: 'muted' }, takenAt(recording)),
      sourceIcon(recording, 16),
    ),
  );
}

export function markSelected(card, selected) {
  card.classList.toggle('selected', selected);
  card.setAttribute('aria-pressed', selected);
}
