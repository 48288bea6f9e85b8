// What the pages need to know about a recording record, whichever archive it comes from.

import { getJson, withQuery } from './http.js';

export const PLACEHOLDER_URL = '/static/images/na.png';

// The recordings of the patient that the page was made for; the server refuses them once another is selected.
export async function fetchActivePatientRecordings() {
  const url = withQuery('/patient/api/get_active_patient_images', { patient_id: window.activePatient?.id ?? '' });
  return (await getJson(url, { cache: 'no-store' })).aufnahmen;
}

// A picture that an <img> could not load may have been refused because the archives were re-pointed since the page
// was made, which an <img> cannot tell: the recordings list does, and the page reloads then. One question at a time.
let checking = null;
export function checkPageStillHolds() {
  checking ??= fetchActivePatientRecordings()
    .catch(() => {})
    .finally(() => (checking = null));
}

// Only `path` and `orig` are certain to name their source. The paths inside the viewer
// capabilities may lack the source key and could reach another archive.
export const originalRef = (recording) => recording.orig || recording.path;

export function hasPreview(recording) {
  return !/(^|::)(GENERATE_LATER|NA)?$/.test(recording.path ?? '');
}

export function thumbnailUrl(recording) {
  return hasPreview(recording) ? withQuery('/patient/api/thumbnail', { path: recording.path }) : PLACEHOLDER_URL;
}

export function isDicom(recording) {
  return Boolean(recording.original_dicom_available) || /\.(dcm|dicom)$/i.test(originalRef(recording));
}

// DBSWIN calls every recording "DBSWIN" and keeps the real type elsewhere.
export function typeName(recording) {
  return recording.zahndetails_dbswin?.typ || recording.typ || 'Aufnahme';
}

export function takenAt(recording) {
  return [recording.datum, recording.aufnahmezeit?.slice(0, 5)].filter(Boolean).join(', ');
}

// The FDI numbers of the permanent and milk teeth shown.
export function teeth(recording) {
  const regions = Array.isArray(recording.anatomic_regions) ? recording.anatomic_regions : [];
  return regions.filter((region) => /^([1-4][1-8]|[5-8][1-5])$/.test(region)).map(Number);
}

export function title(recording) {
  const numbers = teeth(recording);
  return numbers.length > 0 && numbers.length <= 4
    ? `${typeName(recording)} ${numbers.join(', ')}`
    : typeName(recording);
}

// With no tooth chosen, every recording matches.
export function showsAnyTooth(recording, chosenTeeth) {
  return chosenTeeth.size === 0 || teeth(recording).some((tooth) => chosenTeeth.has(tooth));
}

// 'volumen', 'foto' or '2d'. The records have no field for it, so this goes by the archives' own names.
export function mediaKind(recording) {
  const names = `${typeName(recording)} ${recording.file_type ?? ''}`;
  if (/dvt|cbct|volum|\b3-?d\b/i.test(names)) return 'volumen';
  if (recording.viewerHints?.sourceKind === 'photo' || /foto|photo|kamera|video/i.test(names)) return 'foto';
  return '2d';
}

// A Map from the date text to that day's recordings, in the given order.
export function groupByDay(recordings) {
  const days = new Map();
  for (const recording of recordings) {
    const day = parseDate(recording.datum) ? recording.datum : 'Ohne Datum';
    if (!days.has(day)) days.set(day, []);
    days.get(day).push(recording);
  }
  return days;
}

// Reads "31.12.2024" or "2024-12-31"; null for anything else.
export function parseDate(text) {
  const match =
    /^(?<day>\d\d)\.(?<month>\d\d)\.(?<year>\d{4})/.exec(text) ??
    /^(?<year>\d{4})-(?<month>\d\d)-(?<day>\d\d)/.exec(text);
  return match && new Date(match.groups.year, match.groups.month - 1, match.groups.day);
}
