// Connects the device settings with the voice and serial scripts, which may be absent, and with their status icons.

import { deviceSettings, publishDeviceSettings } from '../shared/device_settings.js';
import { byId } from '../shared/dom.js';

const VOICE_ICONS = { active: 'fa-microphone', error: 'fa-microphone-lines-slash', disabled: 'fa-microphone-slash' };
const SERIAL_ICONS = {
  active: 'fa-plug-circle-bolt',
  error: 'fa-plug-circle-exclamation',
  disabled: 'fa-plug-circle-xmark',
};

export function setUpDevices() {
  publishDeviceSettings();
  announceGlobalSettings();
  announceVoiceSettings();
  updateVoiceStatusIcon('idle');
  updateSerialStatusIcon('idle');
  autoStartDevices();
}

export function autoStartDevices() {
  const settings = deviceSettings();
  if (settings.voiceEnabled && settings.voiceAutoStart) window.startOfflineVoiceControl?.();
  if (settings.serialEnabled && settings.serialAutoStart) window.startSerialControl?.(true);
}

export function announceGlobalSettings() {
  const { voiceEnabled, voiceAutoStart, intraoralEnabled } = deviceSettings();
  announce('orvanis:global-settings-changed', { voiceEnabled, voiceAutoStart, intraoralEnabled });
}

export function announceVoiceSettings() {
  const { voiceEnabled, voiceAutoStart } = deviceSettings();
  announce('orvanis:voice-settings-changed', { voiceEnabled, voiceAutoStart });
}

export function announce(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// `state` is 'active', 'error', or anything else for idle. Without one, the icon keeps its state.
export function updateVoiceStatusIcon(state) {
  updateIcon('voice', deviceSettings().voiceEnabled, VOICE_ICONS, state);
}

export function updateSerialStatusIcon(state) {
  updateIcon('serial', deviceSettings().serialEnabled, SERIAL_ICONS, state);
}

function updateIcon(device, enabled, icons, state) {
  const container = byId(`${device}-status-container`);
  if (!container) return; // The page has given way to a newer one.
  container.hidden = !enabled;
  if (state === undefined) return;
  const look = state === 'active' || state === 'error' ? state : 'disabled';
  byId(`${device}-status-icon`).className = `fa-solid ${icons[look]} voice-status-${look}`;
}
