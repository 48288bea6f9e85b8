// The list of the patient's recordings beside the windows, with its tooth filter.

import { byId, element } from '../shared/dom.js';
import { emptyState, errorState, loadingState } from '../shared/feedback.js';
import { markSelected, recordingCard } from '../shared/recording_card.js';
import { fetchActivePatientRecordings, showsAnyTooth, teeth } from '../shared/recordings.js';
import { closeExamGallery, isSmallScreen } from './panels.js';
import { onWorkspaceChange, openRecording, windowOf } from './workspace.js';

const list = byId('gallery-list');
const toothButtons = byId('tooth-filter-buttons');
const filterToggle = byId('tooth-filter-toggle');
const chosenTeeth = new Set();
let cards = new Map();

// Resolves to the recordings, or to null after saying why there are none.
export async function loadGallery() {
  list.replaceChildren(loadingState('Aufnahmen werden geladen...'));
  let recordings;
  try {
    recordings = await fetchActivePatientRecordings();
  } catch (error) {
    list.replaceChildren(errorState(`Die Aufnahmen konnten nicht geladen werden. ${error.message}`));
    return null;
  }
  cards = new Map(
    recordings.map((recording) => [recording, recordingCard(recording, { onclick: () => open(recording) })]),
  );
  list.replaceChildren(...(cards.size > 0 ? cards.values() : [emptyState('Keine Aufnahmen vorhanden.')]));
  showToothButtons([...new Set(recordings.flatMap(teeth))].sort());
  return recordings;
}

export function toggleToothFilter(event) {
  event?.stopPropagation();
  const panel = byId('tooth-filter-panel');
  panel.hidden = !panel.hidden;
  filterToggle.setAttribute('aria-expanded', !panel.hidden);
}

export function clearToothFilter() {
  chosenTeeth.clear();
  applyFilter();
}

function open(recording) {
  if (isSmallScreen()) closeExamGallery();
  openRecording(recording);
}

// Only teeth that have a recording are offered, so a filter never leaves the list empty.
function showToothButtons(numbers) {
  const toggle = (tooth) => {
    if (!chosenTeeth.delete(tooth)) chosenTeeth.add(tooth);
    applyFilter();
  };
  const buttons = numbers.map((tooth) =>
    element(
      'button',
      {
        type: 'button',
        class: 'btn btn-small',
        'data-tooth': tooth,
        title: `Zahn ${tooth}`,
        onclick: () => toggle(tooth),
      },
      tooth,
    ),
  );
  const none = element('p', { class: 'muted' }, 'Keine Aufnahme ist einem Zahn zugeordnet.');
  toothButtons.replaceChildren(...(buttons.length > 0 ? buttons : [none]));
}

function applyFilter() {
  for (const [recording, card] of cards) card.hidden = !showsAnyTooth(recording, chosenTeeth);
  for (const button of toothButtons.querySelectorAll('button'))
    button.setAttribute('aria-pressed', chosenTeeth.has(Number(button.dataset.tooth)));
  filterToggle.classList.toggle('active', chosenTeeth.size > 0);
}

onWorkspaceChange(() => {
  for (const [recording, card] of cards) markSelected(card, Boolean(windowOf(recording)));
});
