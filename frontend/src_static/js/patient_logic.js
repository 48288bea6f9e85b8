// The patient page: live search, selection, and the three ways onward.

import { clearDetails, showPatient, showRecordings, showRecordingsError } from './patient/details.js';
import { byId, element } from './shared/dom.js';
import { flash } from './shared/feedback.js';
import { getJson, isAbort, newestOnly, postJson, withQuery } from './shared/http.js';

const SEARCH_DELAY_MS = 300;
const COLUMNS = ['nachname', 'vorname', 'geburtsdatum', 'karteinummer', 'letzte_aufnahme'];
// What the server keeps of the active patient.
const IDENTITY = ['id', 'source', 'source_id', 'guid', 'nachname', 'vorname', 'geburtsdatum', 'cardid', 'karteinummer'];

const searchField = byId('patientSearchInput');
const tableBody = byId('patientTableBody');
const nextSearch = newestOnly();
const nextDetails = newestOnly();

let listed = [];
let selected = null;
let searchTimer;
let leaving = false;

function debounceSearch(text) {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => performSearch(text), SEARCH_DELAY_MS);
}

async function performSearch(query) {
  const signal = nextSearch();
  const errorArea = byId('patient-list-error');
  tableBody.style.opacity = 0.5;
  byId('patient-list-loading').hidden = listed.length > 0;
  byId('patient-list-empty').hidden = true;
  try {
    listed = await getJson(withQuery('/patient/', { q: query }), {
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      cache: 'no-store', // The page has the same address; "Back" must not find this answer in its place.
      signal,
    });
    tableBody.replaceChildren(...listed.map(patientRow));
    markSelectedRow();
    errorArea.hidden = true;
    byId('patient-list-empty').hidden = listed.length > 0;
  } catch (error) {
    if (isAbort(error)) return;
    console.warn('Fehler bei der Patientensuche:', error);
    errorArea.textContent = `Die Suche ist fehlgeschlagen. ${error.message}`;
    errorArea.hidden = false;
  }
  tableBody.style.opacity = 1;
  byId('patient-list-loading').hidden = true;
}

function patientRow(patient) {
  const cells = COLUMNS.map((column) => element('td', {}, patient[column]));
  return element('tr', { 'data-id': patient.id, tabindex: 0 }, cells);
}

function markSelectedRow() {
  for (const row of tableBody.rows) row.classList.toggle('selected', row.dataset.id === selected?.id);
}

function select(patient) {
  selected = patient;
  markSelectedRow();
  showPatient(patient);
  for (const button of document.querySelectorAll('.patient-actions button')) button.disabled = false;
}

async function selectPatient(id) {
  const patient = listed.find((each) => each.id === id);
  if (!patient) return;
  const signal = nextDetails();
  select(patient);
  try {
    const details = await getJson(`/patient/api/details/${encodeURIComponent(id)}`, { signal });
    showRecordings(details.aufnahmen ?? []);
  } catch (error) {
    if (!isAbort(error)) showRecordingsError(error.message);
  }
}

async function activatePatientAndOpen(url) {
  if (!selected || leaving) return;
  leaving = true;
  try {
    await postJson('/patient/api/set_active_patient', Object.fromEntries(IDENTITY.map((key) => [key, selected[key]])));
    location.href = url;
  } catch (error) {
    flash(error.message, 'error');
  }
  leaving = false;
}

const activatePatientAndNavigate = () => activatePatientAndOpen('/patient/galerie');

function moveTo(row) {
  if (!row) return;
  row.focus();
  selectPatient(row.dataset.id);
}

function handleRowKey(event) {
  const row = event.target;
  if (event.key === 'ArrowDown') moveTo(row.nextElementSibling);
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
tableBody.addEventListener('dblclick', activatePatientAndNavigate);
tableBody.addEventListener('keydown', handleRowKey);

const activePatient = window.ACTIVE_PATIENT_FROM_SESSION;
if (activePatient) {
  select(activePatient);
  showRecordings(activePatient.aufnahmen ?? []);
} else {
  clearDetails();
}
performSearch(searchField.value);
