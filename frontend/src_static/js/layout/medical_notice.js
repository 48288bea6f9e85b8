import { byId } from '../shared/dom.js';
import { readObject, updateObject } from '../shared/storage.js';
import { closeAllModals, openModal } from './dialogs.js';

const VERSION = '2026-05';
const VALID_MS = 30 * 24 * 60 * 60 * 1000;

// Shows the notice unless this user has accepted its current version in this browser lately.
export function requireMedicalNotice() {
  const key = `tavrinox_medical_notice_acceptance_${window.currentUserName}`;
  const { version, acceptedAt } = readObject(key);
  if (version === VERSION && Date.now() - Date.parse(acceptedAt) <= VALID_MS) return;

  const checkbox = byId('medical-notice-checkbox');
  const button = byId('medical-notice-accept-btn');
  checkbox.checked = false;
  checkbox.addEventListener('change', () => (button.disabled = !checkbox.checked));
  button.addEventListener('click', () => {
    updateObject(key, { version: VERSION, acceptedAt: new Date().toISOString() });
    closeAllModals();
  });
  openModal('medical-notice-modal');
}
