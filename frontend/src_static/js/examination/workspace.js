// The open windows, their arrangement, and which of them the tools act on.

import { byId } from '../shared/dom.js';
import { originalRef } from '../shared/recordings.js';
import { loadRecording } from './load_recording.js';
import { ViewerWindow } from './viewer_window.js';

const area = byId('window-area');
const startScreen = byId('start-screen');
const windows = [];
const listeners = [];
let active = null;

export const openWindows = () => [...windows];
export const activeWindow = () => active;

export function windowOf(recording) {
  return windows.find((each) => originalRef(each.recording) === originalRef(recording));
}

// Calls back when a window opens, closes, becomes the active one or gets its metadata.
export function onWorkspaceChange(listener) {
  listeners.push(listener);
}

// A recording that is open already just becomes the active one.
export function openRecording(recording) {
  const viewerWindow = windowOf(recording) ?? addWindow(recording);
  activate(viewerWindow);
  return viewerWindow;
}

function addWindow(recording) {
  const viewerWindow = new ViewerWindow(recording, () => close(viewerWindow));
  for (const type of ['pointerdown', 'wheel', 'focusin'])
    viewerWindow.element.addEventListener(type, () => activate(viewerWindow), { capture: true, passive: true });
  windows.push(viewerWindow);
  area.append(viewerWindow.element);
  arrange();
  loadRecording(viewerWindow, notify);
  return viewerWindow;
}

function close(viewerWindow) {
  windows.splice(windows.indexOf(viewerWindow), 1);
  viewerWindow.dispose();
  arrange();
  if (viewerWindow === active) activate(windows.at(-1) ?? null);
  else notify();
}

function activate(viewerWindow) {
  if (viewerWindow === active) return;
  active = viewerWindow;
  for (const each of windows) each.element.classList.toggle('active', each === active);
  notify();
}

function notify() {
  for (const listener of listeners) listener();
}

// Takes the grid whose cells hold the largest square. The last window fills up its row.
function arrange() {
  startScreen.hidden = windows.length > 0;
  const cellSize = (columns) =>
    Math.min(area.clientWidth / columns, area.clientHeight / Math.ceil(windows.length / columns));
  let columns = 1;
  for (let candidate = 2; candidate <= windows.length; candidate++)
    if (cellSize(candidate) > cellSize(columns)) columns = candidate;
  area.style.setProperty('--columns', columns);
  for (const [index, { element }] of windows.entries())
    element.style.gridColumn = index === windows.length - 1 ? `span ${columns - (index % columns)}` : '';
}

new ResizeObserver(arrange).observe(area);
