// The patient page: live search, selection, and the three ways onward.

import { clearDetails, showPatient, showRecordings, showRecordingsError } from './patient/details.js';
import { byId, element } from './shared/dom.js';
import { flash } from './shared/feedback.js';
import { getJson, getJsonWithHeaders, isAbort, isArchivesChange, newestOnly, postJson, withQuery } from './shared/http.js';

const SEARCH_DELAY_MS = 300;
const COLUMNS = ['nachname', 'vorname', 'geburtsdatum', 'karteinummer', 'letzte_aufnahme'];
// What the server keeps of the active patient.
// The answers to a choice after which the server holds nobody selected.
const REFUSED_CHOICE = [404, 503];
const IDENTITY = ['id', 'source', 'source_id', 'guid', 'nachname', 'vorname', 'geburtsdatum', 'cardid', 'karteinummer'];

const searchField = byId('patientSearchInput');
const tableBody = byId('patientTableBody');
const nextSearch = newestOnly();
const nextDetails = newestOnly();

let listed = [];
let selected = null;
let searchTimer = null;
let leaving = false;
// From the first key of a new search until its answer is on screen. The rows shown meanwhile are about to go:
// a key or a click acts on none of them, or it would open the patient of a row that the user no longer sees.
let searching = false;

function beginSearch() {
  searching = true;
  tableBody.style.opacity = 0.5;
  updateActions();
}

function endSearch() {
  if (searchTimer !== null) return; // A newer text waits for its search.
  searching = false;
  tableBody.style.opacity = 1;
  byId('patient-list-loading').hidden = true;
  updateActions();
}

function debounceSearch(text) {
  clearTimeout(searchTimer);
  beginSearch();
  searchTimer = setTimeout(() => {
    searchTimer = null;
    performSearch(text);
  }, SEARCH_DELAY_MS);
}

async function performSearch(query) {
  const signal = nextSearch();
  const errorArea = byId('patient-list-error');
  beginSearch();
  byId('patient-list-loading').hidden = listed.length > 0;
  byId('patient-list-empty').hidden = true;
  try {
    const answer = await getJsonWithHeaders(withQuery('/patient/', { q: query }), {
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      cache: 'no-store', // The page has the same address; "Back" must not find this answer in its place.
      signal,
    });
    listed = answer.body;
    showUnanswered(JSON.parse(answer.headers.get('X-Archives-Not-Answering') ?? '[]'));
    tableBody.replaceChildren(...listed.map(patientRow));
    // What opens is the listed record of that id, never an older copy of it.
    const stillListed = selected && listed.find((patient) => patient.id === selected.id);
    if (stillListed) selected = stillListed;
    else if (selected) deselect();
    markSelectedRow();
    errorArea.hidden = true;
    byId('patient-list-empty').hidden = listed.length > 0;
  } catch (error) {
    if (isAbort(error)) return;
    console.warn('Fehler bei der Patientensuche:', error);
    errorArea.textContent = `Die Suche ist fehlgeschlagen. ${error.message}`;
    errorArea.hidden = false;
  }
  endSearch();
}

// An archive that did not answer is not empty: its patients may be missing from the list.
function showUnanswered(archives) {
  const notice = byId('patient-list-unanswered');
  const names = archives.map((name) => `„${name}“`).join(', ');
  notice.textContent = archives.length === 1
    ? `Das Archiv ${names} antwortet nicht; seine Patienten fehlen in der Liste.`
    : `Die Archive ${names} antworten nicht; ihre Patienten fehlen in der Liste.`;
  notice.hidden = archives.length === 0;
}

function patientRow(patient) {
  const cells = COLUMNS.map((column) => element('td', {}, patient[column]));
  return element('tr', { 'data-id': patient.id, tabindex: 0 }, cells);
}

function markSelectedRow() {
  for (const row of tableBody.rows) row.classList.toggle('selected', row.dataset.id === selected?.id);
}

// The row on screen of the selected patient, once no search is pending.
function selectedRow() {
  if (searching || !selected) return null;
  return [...tableBody.rows].find((row) => row.dataset.id === selected.id) ?? null;
}

function updateActions() {
  const usable = selectedRow() !== null;
  for (const button of document.querySelectorAll('.patient-actions button')) button.disabled = !usable;
}

function select(patient) {
  selected = patient;
  markSelectedRow();
  showPatient(patient);
  updateActions();
}

function deselect() {
  nextDetails();
  selected = null;
  clearDetails();
  updateActions();
}

async function selectPatient(id) {
  const patient = !searching && listed.find((each) => each.id === id);
  if (!patient) return;
  const signal = nextDetails();
  select(patient);
  try {
    const details = await getJson(`/patient/api/details/${encodeURIComponent(id)}`, { signal, handlesArchivesChange: true });
    showRecordings(details.aufnahmen ?? []);
  } catch (error) {
    if (isArchivesChange(error)) searchAgain(error.message);
    else if (!isAbort(error)) showRecordingsError(error.message);
  }
}

// The rows on screen are from before a save of the settings that re-pointed or removed an archive: none of them may
// open anybody. The message stays until it is closed; the list is searched anew.
function searchAgain(message) {
  flash(message, 'alert');
  deselect();
  listed = [];
  tableBody.replaceChildren();
  performSearch(searchField.value);
}

async function activatePatientAndOpen(url) {
  if (!selectedRow() || leaving) return;
  const patient = selected;
  leaving = true;
  try {
    await postJson('/patient/api/set_active_patient', Object.fromEntries(IDENTITY.map((key) => [key, patient[key]])),
      { handlesArchivesChange: true });
    location.href = url;
  } catch (error) {
    if (isArchivesChange(error)) searchAgain(error.message);
    else flash(error.message, 'error');
    if (REFUSED_CHOICE.includes(error.status)) showNobodySelected();
  }
  leaving = false;
}

// A patient who is not found, or whose archive does not answer, leaves nobody selected: the header no longer names
// the patient who was open before, and the pages that need a patient are closed.
function showNobodySelected() {
  byId('global-patient-badge')?.remove();
  for (const tab of document.querySelectorAll('.nav-tab[data-needs-patient]')) {
    tab.classList.add('disabled');
    tab.removeAttribute('href');
    tab.setAttribute('aria-disabled', 'true');
    tab.title = tab.dataset.needsPatient;
  }
}

const activatePatientAndNavigate = () => activatePatientAndOpen('/patient/galerie');

function moveTo(row) {
  if (!row || searching) return;
  row.focus();
  selectPatient(row.dataset.id);
}

function handleRowKey(event) {
  const row = event.target;
  if (searching && ['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(event.key)) event.preventDefault();
  else if (event.key === 'ArrowDown') moveTo(row.nextElementSibling);
  else if (event.key === 'ArrowUp' && row.previousElementSibling) moveTo(row.previousElementSibling);
  else if (event.key === 'ArrowUp') searchField.focus();
  else if (event.key === 'Enter' && row.dataset.id === selected?.id) activatePatientAndNavigate();
  else if (event.key === 'Enter' || event.key === ' ') moveTo(row);
  else return;
  event.preventDefault();
}

Object.assign(window, {
  debounceSearch,
  performSearch,
  selectPatient,
  activatePatientAndNavigate,
  activatePatientAndExamination: () => activatePatientAndOpen('/untersuchung/'),
  activatePatientAndRecord: () => activatePatientAndOpen('/aufnahme/'),
});

searchField.addEventListener('input', () => debounceSearch(searchField.value));
searchField.addEventListener('keydown', (event) => {
  if (event.key !== 'ArrowDown') return;
  event.preventDefault();
  moveTo(tableBody.rows[0]);
});
tableBody.addEventListener('click', (event) => selectPatient(event.target.closest('tr')?.dataset.id));
tableBody.addEventListener('dblclick', (event) => {
  if (event.target.closest('tr')?.dataset.id === selectedRow()?.dataset.id) activatePatientAndNavigate();
});
tableBody.addEventListener('keydown', handleRowKey);

const activePatient = window.ACTIVE_PATIENT_FROM_SESSION;
if (activePatient) {
  select(activePatient);
  showRecordings(activePatient.aufnahmen ?? []);
} else {
  clearDetails();
}
performSearch(searchField.value);
