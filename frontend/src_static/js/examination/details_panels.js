// The information and the findings of the active window.

import { byId, element, showValue } from '../shared/dom.js';
import { emptyState, errorState, loadingState } from '../shared/feedback.js';
import { getJson, isAbort, newestOnly, withQuery } from '../shared/http.js';
import { originalRef, parseDate, takenAt, teeth, title, typeName } from '../shared/recordings.js';
import { activeWindow, onWorkspaceChange } from './workspace.js';

const findingsArea = byId('findings-container');
const nextFindings = newestOnly();
let findingsShownFor;

export function setUpDetailsPanels() {
  onWorkspaceChange(showDetails);
  showDetails();
}

function showDetails() {
  const { recording, metadata } = activeWindow() ?? {};
  byId('info-title').value = recording ? title(recording) : '-';
  showValue('info-date', recording && takenAt(recording));
  showValue('info-type', recording && typeName(recording));
  showValue('info-age', recording && ageText(recording, metadata));
  showValue('info-region', recording && regionText(recording));
  showValue('info-dims', metadata && dimensionsText(metadata));
  showValue('info-device', metadata && deviceText(metadata));
  if (findingsShownFor !== (recording ?? null)) showFindings(recording ?? null);
}

function ageText(recording, metadata) {
  const [born, taken] = [window.activePatient.geburtsdatum, recording.datum].map(parseDate);
  if (born && taken && taken >= born) {
    const birthdayToCome = new Date(taken.getFullYear(), born.getMonth(), born.getDate()) > taken;
    return `${taken.getFullYear() - born.getFullYear() - birthdayToCome} Jahre`;
  }
  const years = /^(\d+)Y$/.exec(metadata?.patientInfo?.age)?.[1];
  return years && `${Number(years)} Jahre`;
}

function regionText(recording) {
  return teeth(recording).join(', ') || recording.zahndetails_dbswin?.bereich || recording.anatomic_regions_raw;
}

function dimensionsText({ cols, rows, numFrames }) {
  return cols && rows ? `${[cols, rows, ...(numFrames > 1 ? [numFrames] : [])].join(' × ')} px` : '';
}

function deviceText({ patientInfo }) {
  return [patientInfo?.manufacturer, patientInfo?.model].filter((text) => text && text !== '-').join(' ');
}

async function showFindings(recording) {
  const signal = nextFindings();
  findingsShownFor = recording;
  if (!recording) return findingsArea.replaceChildren(emptyState('Kein Bild geöffnet.'));

  findingsArea.replaceChildren(loadingState('Befunde werden geladen...'));
  try {
    const findings = await getJson(withQuery('/api/get_findings', { path: originalRef(recording) }), { signal });
    const none = emptyState('Zu diesem Bild gibt es keine Befunde.', 'fa-file-medical');
    findingsArea.replaceChildren(...(findings.length > 0 ? findings.map(findingEntry) : [none]));
  } catch (error) {
    if (!isAbort(error))
      findingsArea.replaceChildren(errorState(`Die Befunde konnten nicht geladen werden. ${error.message}`));
  }
}

function findingEntry({ date, region, description }) {
  return element(
    'article',
    { class: 'finding' },
    element('header', {}, region ? `${date} · Region ${region}` : date),
    description,
  );
}
