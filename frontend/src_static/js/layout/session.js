// The part of the layout that runs for a logged-in user.

import { deviceSettings } from '../shared/device_settings.js';
import { byId } from '../shared/dom.js';
import { flash } from '../shared/feedback.js';
import { postJson } from '../shared/http.js';
import { readObject, updateObject } from '../shared/storage.js';
import { setUpAccountDialog } from './account.js';
import { setUpDevices, updateSerialStatusIcon, updateVoiceStatusIcon } from './devices.js';
import { requireMedicalNotice } from './medical_notice.js';
import { setUpSettingsDialog } from './settings.js';
import { claimBrowser } from './single_page.js';

const PAGE_SETTINGS_KEY = 'orvanis_dvt_settings';

Object.assign(window, {
  updateVoiceStatusIcon,
  updateSerialStatusIcon,
  getTavrinoxViewerTransferPolicy: () => deviceSettings().viewerTransferPolicy,
  getDVTThreeDStep: () => deviceSettings().threeDStep,
  getDVTSettings: () => readObject(PAGE_SETTINGS_KEY),
  setDVTSetting: (key, value) => updateObject(PAGE_SETTINGS_KEY, { [key]: value }),
});

async function logoutPatient() {
  try {
    const answer = await postJson('/patient/api/logout_patient');
    if (answer.status === 'success') location.href = answer.redirect;
  } catch (error) {
    flash(error.message, 'error');
  }
}

claimBrowser();
setUpDevices();
setUpSettingsDialog();
setUpAccountDialog();
requireMedicalNotice();
byId('patient-logout-button')?.addEventListener('click', logoutPatient);

// Browsers refuse the registration while they do not trust the server's certificate.
navigator.serviceWorker?.register('/sw.js?v=4').then(
  () => console.log('Service Worker registriert'),
  (error) => console.warn('Service Worker nicht registriert:', error),
);
