// The gallery: the active patient's recordings on a timeline, and the tray for the light box.

import { byId, closeButton, element, showValue } from './shared/dom.js';
import { emptyState, errorState, loadingState } from './shared/feedback.js';
import { handOver } from './shared/lightbox.js';
import { markSelected, recordingCard, thumbnail } from './shared/recording_card.js';
import {
  fetchActivePatientRecordings,
  groupByDay,
  mediaKind,
  showsAnyTooth,
  takenAt,
  teeth,
  title,
  typeName,
} from './shared/recordings.js';

const timeline = byId('timeline-items');
const dropZone = byId('lightbox-drop-zone');
const toothButtons = [...document.querySelectorAll('.tooth-btn')];

let cards = null; // From each recording to its card, once they have been loaded.
const chosenTeeth = new Set();
const tray = new Set();
let dragged = null;

function timelineCard(recording) {
  return recordingCard(recording, {
    draggable: 'true',
    onclick: () => setInTray(recording, !tray.has(recording)),
    ondblclick: () => openInViewer(new Set([...tray, recording])),
    onpointerenter: () => showInfo(recording),
    onfocus: () => showInfo(recording),
    ondragstart: (event) => {
      dragged = recording;
      event.dataTransfer.setData('text/plain', title(recording));
    },
    ondragend: () => (dragged = null),
  });
}

function showInfo(recording) {
  showValue('gallery-info-name', title(recording));
  showValue('gallery-info-date', takenAt(recording));
  showValue('gallery-info-type', [typeName(recording), recording.file_ext?.toUpperCase()].filter(Boolean).join(' · '));
}

function showTimeline() {
  if (!cards) return;
  const kind = byId('media-filter').value;
  const matches = (recording) => showsAnyTooth(recording, chosenTeeth) && (!kind || mediaKind(recording) === kind);
  const days = groupByDay([...cards.keys()].filter(matches));

  const dates = [...days.keys()];
  byId('timeline-left-label').textContent = dates.length > 1 ? dates.at(-1) : '';
  showValue('timeline-right-label', dates[0]);

  const columns = [...days].map(([day, recordings]) =>
    element(
      'section',
      { class: 'timeline-day' },
      element('h3', {}, day),
      element(
        'div',
        { class: 'timeline-cards' },
        recordings.map((recording) => cards.get(recording)),
      ),
    ),
  );
  const nothing = cards.size > 0 ? 'Keine Aufnahme passt zu diesem Filter.' : 'Keine Aufnahmen vorhanden.';
  timeline.replaceChildren(...(columns.length > 0 ? columns : [emptyState(nothing)]));
}

function setInTray(recording, inTray) {
  if (inTray) tray.add(recording);
  else tray.delete(recording);
  markSelected(cards.get(recording), inTray);
  showTray();
}

function showTray() {
  const items = [...tray].map((recording) =>
    element(
      'div',
      { class: 'lightbox-item', title: `${title(recording)}, ${takenAt(recording)}` },
      thumbnail(recording),
      closeButton('Aus der Auswahl entfernen', () => setInTray(recording, false)),
    ),
  );
  const hint = element('p', {}, 'Aufnahmen anklicken oder hierher ziehen, um sie gemeinsam zu öffnen.');
  byId('lightbox-selected-list').replaceChildren(...(items.length > 0 ? items : [hint]));
}

function openInViewer(recordings) {
  handOver([...recordings]);
  location.href = '/untersuchung/';
}

Object.assign(window, {
  onToothFilterChanged(tooth) {
    if (!chosenTeeth.delete(tooth)) chosenTeeth.add(tooth);
    for (const button of toothButtons)
      button.setAttribute('aria-pressed', chosenTeeth.has(Number(button.dataset.tooth)));
    showTimeline();
  },
  onMediaFilterChanged: showTimeline,
  handleLightboxDragOver(event) {
    if (!dragged) return;
    event.preventDefault();
    dropZone.classList.add('drag-over');
  },
  handleLightboxDragLeave: () => dropZone.classList.remove('drag-over'),
  handleLightboxDrop(event) {
    event.preventDefault();
    dropZone.classList.remove('drag-over');
    if (dragged) setInTray(dragged, true);
  },
  openSelectedInViewer: () => openInViewer(tray),
});

async function load() {
  timeline.replaceChildren(loadingState('Aufnahmen werden geladen...'));
  let recordings;
  try {
    recordings = await fetchActivePatientRecordings();
  } catch (error) {
    return timeline.replaceChildren(errorState(`Die Aufnahmen konnten nicht geladen werden. ${error.message}`));
  }
  cards = new Map(recordings.map((recording) => [recording, timelineCard(recording)]));
  const recordedTeeth = new Set(recordings.flatMap(teeth));
  for (const button of toothButtons)
    button.classList.toggle('has-recordings', recordedTeeth.has(Number(button.dataset.tooth)));
  if (recordings.length > 0) showInfo(recordings[0]);
  showTimeline();
}

showTray();
load();
