// The open windows, their arrangement, and which of them the tools act on.

import { byId } from '../shared/dom.js';
import { originalRef } from '../shared/recordings.js';
import { loadRecording } from './load_recording.js';
import { ViewerWindow } from './viewer_window.js';

const area = byId('window-area');
const startScreen = byId('start-screen');
const windows = [];
const listeners = [];
const DEFAULT_ASPECT = 4 / 3;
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
  loadRecording(viewerWindow, () => {
    arrange();
    notify();
  });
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

// Takes the grid in which the images, fitted into their cells, cover the most of the screen. The
// last window fills up its row.
function arrange() {
  startScreen.hidden = windows.length > 0;
  const shownArea = (columns) => {
    const [width, height] = [area.clientWidth / columns, area.clientHeight / Math.ceil(windows.length / columns)];
    return windows.reduce((sum, each) => {
      const aspect = aspectOf(each);
      return sum + Math.min(width, height * aspect) * Math.min(height, width / aspect);
    }, 0);
  };
  let columns = 1;
  for (let candidate = 2; candidate <= windows.length; candidate++)
    if (shownArea(candidate) > shownArea(columns) * 1.001) columns = candidate;
  area.style.setProperty('--columns', columns);
  for (const [index, { element }] of windows.entries())
    element.style.gridColumn = index === windows.length - 1 ? `span ${columns - (index % columns)}` : '';
}

// Width by height, once the server has described the image.
function aspectOf({ metadata }) {
  return metadata?.cols > 0 && metadata?.rows > 0 ? metadata.cols / metadata.rows : DEFAULT_ASPECT;
}

new ResizeObserver(arrange).observe(area);
