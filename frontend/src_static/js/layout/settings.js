// The settings dialog. Every control of the tab "Allgemein" takes effect at once.

import { deviceSettings, publishDeviceSettings, saveDeviceSetting } from '../shared/device_settings.js';
import { byId } from '../shared/dom.js';
import {
  announce,
  announceGlobalSettings,
  announceVoiceSettings,
  autoStartDevices,
  updateSerialStatusIcon,
  updateVoiceStatusIcon,
} from './devices.js';
import { loadPracticeInfo, setUpPracticeTab } from './practice.js';

const THEME_KEY = 'main-ui-theme';

// The control of each setting, and what has to follow its change.
const CONTROLS = [
  { id: 'dvt-three-d-step', setting: 'threeDStep', changed: showThreeDStep },
  {
    id: 'settings_viewer_transfer_policy',
    setting: 'viewerTransferPolicy',
    changed: (policy) => announce('tavrinox:viewer-transfer-policy-changed', { policy }),
  },
  { id: 'settings_voice_enabled', setting: 'voiceEnabled', changed: switchVoice },
  { id: 'settings_voice_auto_start', setting: 'voiceAutoStart', changed: announceVoiceSettings },
  {
    id: 'settings_microphone_device',
    setting: 'microphoneDeviceId',
    changed: () => window.restartOfflineVoiceControl?.(),
  },
  { id: 'settings_intraoral_enabled', setting: 'intraoralEnabled' },
  { id: 'settings_camera_device', setting: 'cameraDeviceId', changed: restartRunningCamera },
  { id: 'settings_serial_enabled', setting: 'serialEnabled', changed: switchSerial },
  { id: 'settings_serial_auto_start', setting: 'serialAutoStart' },
];

export function setUpSettingsDialog() {
  CONTROLS.forEach(connect);
  showSettings();
  setUpThemeSelect();
  setUpPracticeTab();
  byId('choose-serial-port-button').addEventListener('click', chooseSerialPort);
  for (const tab of document.querySelectorAll('.settings-tab'))
    tab.addEventListener('click', () => switchTab(tab.dataset.tab));

  const dialog = byId('settings-modal');
  dialog.addEventListener('modal-opened', refresh);
  dialog.addEventListener('modal-opened', prepareDevices, { once: true });
}

function connect({ id, setting, changed }) {
  const control = byId(id);
  control.addEventListener(control.type === 'range' ? 'input' : 'change', async () => {
    const value = { checkbox: control.checked, range: control.valueAsNumber }[control.type] ?? control.value;
    saveDeviceSetting(setting, value);
    await changed?.(value);
    announceGlobalSettings();
  });
}

function refresh() {
  switchTab('general');
  publishDeviceSettings();
  showSettings();
  updateVoiceStatusIcon();
  updateSerialStatusIcon();
  announceVoiceSettings();
  announceGlobalSettings();
  listDevices();
}

function showSettings() {
  const settings = deviceSettings();
  for (const { id, setting } of CONTROLS)
    byId(id)[byId(id).type === 'checkbox' ? 'checked' : 'value'] = settings[setting];
  showThreeDStep(settings.threeDStep);
  showSerialPort(settings.serialPortInfo);
}

function switchTab(name) {
  for (const tab of document.querySelectorAll('.settings-tab')) {
    tab.classList.toggle('active', tab.dataset.tab === name);
    byId(`settings-tab-${tab.dataset.tab}`).hidden = tab.dataset.tab !== name;
  }
  if (name === 'practice') loadPracticeInfo();
}

function setUpThemeSelect() {
  const select = byId('theme-select');
  select.value = localStorage.getItem(THEME_KEY) || 'dark';
  select.addEventListener('change', () => {
    document.documentElement.dataset.theme = select.value;
    localStorage.setItem(THEME_KEY, select.value);
  });
}

function showThreeDStep(step) {
  byId('dvt-three-d-step-value').textContent = step;
}

function switchVoice(enabled) {
  if (!enabled) window.stopOfflineVoiceControl?.();
  updateVoiceStatusIcon('idle');
  announceVoiceSettings();
}

function switchSerial(enabled) {
  if (!enabled) window.stopSerialControl?.();
  updateSerialStatusIcon('idle');
}

async function restartRunningCamera() {
  if (!window.cameraStream && !byId('intraoral-video')?.srcObject) return;
  window.stopCamera?.();
  await window.startCameraDirectly?.();
}

async function prepareDevices() {
  if (navigator.mediaDevices) {
    try {
      // Browsers reveal the names of devices only after access has been granted once.
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      stream.getTracks().forEach((track) => track.stop());
    } catch (error) {
      console.warn('Mediengeräte konnten noch nicht vollständig abgefragt werden:', error);
    }
    navigator.mediaDevices.addEventListener('devicechange', listDevices);
    await listDevices();
  }
  autoStartDevices();
}

async function listDevices() {
  const devices = (await navigator.mediaDevices?.enumerateDevices()) ?? [];
  const fill = (id, kind, defaultLabel, chosenId) => {
    const options = devices
      .filter((device) => device.kind === kind)
      .map(({ label, deviceId }, index) => new Option(label || `${defaultLabel} ${index + 1}`, deviceId));
    const select = byId(id);
    select?.replaceChildren(new Option(defaultLabel, ''), ...options);
    if (chosenId && options.some((option) => option.value === chosenId)) select.value = chosenId;
  };
  const { microphoneDeviceId, cameraDeviceId } = deviceSettings();
  fill('settings_microphone_device', 'audioinput', 'Standardmikrofon', microphoneDeviceId);
  fill('settings_camera_device', 'videoinput', 'Standardkamera', cameraDeviceId);
}

async function chooseSerialPort() {
  if (!navigator.serial) return alert('Web Serial API wird von diesem Browser nicht unterstützt.');
  try {
    const { usbVendorId = null, usbProductId = null } = (await navigator.serial.requestPort()).getInfo();
    const port = { usbVendorId, usbProductId, selectedAt: new Date().toISOString() };
    saveDeviceSetting('serialPortInfo', port);
    showSerialPort(port);
    announceGlobalSettings();
  } catch (error) {
    console.warn('COM-Port-Auswahl abgebrochen oder fehlgeschlagen:', error);
  }
}

function showSerialPort(port) {
  byId('settings_serial_port').replaceChildren(
    port
      ? new Option(`Ausgewählter COM-Port (${port.usbVendorId ?? '-'}:${port.usbProductId ?? '-'})`, 'selected')
      : new Option('Kein COM-Port ausgewählt', ''),
  );
}
