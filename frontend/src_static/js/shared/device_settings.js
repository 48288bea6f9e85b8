// The settings that belong to this browser rather than to the user: devices and image quality.

import { readObject, updateObject } from './storage.js';

const STORAGE_KEY = 'orvanis_device_settings';

export function deviceSettings() {
  const stored = readObject(STORAGE_KEY);
  return {
    threeDStep: Number(stored.threeDStep) || 7,
    viewerTransferPolicy: stored.viewerTransferPolicy || 'auto_best_webp',
    voiceEnabled: stored.voiceEnabled === true,
    voiceAutoStart: stored.voiceAutoStart === true,
    microphoneDeviceId: stored.microphoneDeviceId || '',
    intraoralEnabled: stored.intraoralEnabled === true,
    cameraDeviceId: stored.cameraDeviceId || '',
    serialEnabled: stored.serialEnabled === true,
    serialAutoStart: stored.serialAutoStart === true,
    serialPortInfo: stored.serialPortInfo || null,
  };
}

export function saveDeviceSetting(name, value) {
  updateObject(STORAGE_KEY, { [name]: value });
  publishDeviceSettings();
}

// Copies the settings to the globals that classic scripts read.
export function publishDeviceSettings() {
  const { microphoneDeviceId, cameraDeviceId, serialPortInfo, ...sameName } = deviceSettings();
  Object.assign(window, sameName, {
    selectedMicrophoneDeviceId: microphoneDeviceId,
    selectedCameraDeviceId: cameraDeviceId,
    selectedSerialPortInfo: serialPortInfo,
  });
}
