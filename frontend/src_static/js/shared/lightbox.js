// Carries the recordings chosen in the gallery to the examination page.

import { originalRef } from './recordings.js';
import { readObject, updateObject } from './storage.js';

const STORAGE_KEY = 'tavrinox_lightbox';

export function handOver(recordings) {
  updateObject(STORAGE_KEY, { references: recordings.map(originalRef) }, sessionStorage);
}

// Picks the chosen ones from the active patient's recordings, so that a choice made for another
// patient opens nothing. A choice is handed over once.
export function takeOver(recordings) {
  const { references = [] } = readObject(STORAGE_KEY, sessionStorage);
  sessionStorage.removeItem(STORAGE_KEY);
  return references.map((reference) => recordings.find((each) => originalRef(each) === reference)).filter(Boolean);
}
