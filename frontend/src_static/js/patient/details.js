// The detail panel of the patient page.

import { byId, element, showValue } from '../shared/dom.js';
import { emptyState, errorState, loadingState } from '../shared/feedback.js';
import { recordingCard, sourceIcon } from '../shared/recording_card.js';
import { groupByDay } from '../shared/recordings.js';

const DAYS_UNFOLDED = 2;

const accordion = byId('recordings-accordion');

// Shows nobody: every field a dash, no archive, no recordings.
export function clearDetails() {
  for (const id of ['det-nachname', 'det-vorname', 'det-kartei', 'det-geburt']) showValue(id, '');
  showSources([]);
  accordion.replaceChildren(emptyState('Wählen Sie einen Patienten aus der Liste.', 'fa-address-card'));
}

// Also takes the previous patient's recordings away.
export function showPatient(patient) {
  showValue('det-nachname', patient.nachname);
  showValue('det-vorname', patient.vorname);
  showValue('det-kartei', patient.cardid || patient.karteinummer);
  showValue('det-geburt', patient.geburtsdatum);
  showSources(patient.source_icons ?? []);
  accordion.replaceChildren(loadingState('Aufnahmen werden geladen...'));
}

function showSources(sources) {
  const mark = sources.length === 1 && sourceIcon(sources[0], 16);
  byId('patient-source-overlay').hidden = !mark;
  byId('patient-source-overlay').replaceChildren(mark || '');

  const badges = sources.map((source) =>
    element('span', { class: 'badge' }, sourceIcon(source, 18), source.source_title),
  );
  byId('patient-source-summary').hidden = sources.length === 0;
  byId('patient-source-icons').replaceChildren(...badges);
  byId('patient-source-count').textContent = sources.length === 1 ? '1 Datenquelle' : `${sources.length} Datenquellen`;
}

export function showRecordings(recordings) {
  const days = [...groupByDay(recordings)].map(([day, ofThatDay], index) =>
    element(
      'details',
      { open: index < DAYS_UNFOLDED },
      element('summary', {}, day, element('span', { class: 'muted' }, countText(ofThatDay.length))),
      element(
        'div',
        { class: 'recording-grid' },
        ofThatDay.map((recording) => recordingCard(recording)),
      ),
    ),
  );
  accordion.replaceChildren(...(days.length > 0 ? days : [emptyState('Keine Aufnahmen vorhanden.')]));
}

export function showRecordingsError(reason) {
  accordion.replaceChildren(errorState(`Die Aufnahmen konnten nicht geladen werden. ${reason}`));
}

function countText(count) {
  return count === 1 ? '1 Aufnahme' : `${count} Aufnahmen`;
}
