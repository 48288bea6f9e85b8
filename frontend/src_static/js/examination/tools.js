// The tools. They act on the content of the active window, as far as it supports them.

import { byId } from '../shared/dom.js';
import { NEUTRAL_ADJUSTMENTS } from './picture.js';
import { viewerBundle } from './bundles.js';
import { isVolume } from './volume.js';
import { activeWindow, onWorkspaceChange } from './workspace.js';

const SLIDER_DECIMALS = { brightness: 0, contrast: 2, gamma: 2, sharpening: 2 };

const content = () => activeWindow()?.content;

export async function activateTool(name) {
  byId('window-area').dataset.tool = name;
  for (const button of document.querySelectorAll('button[data-tool]')) {
    button.classList.toggle('active', button.dataset.tool === name);
    button.setAttribute('aria-pressed', button.dataset.tool === name);
  }
  (await viewerBundle).setPrimaryTool(name);
}

export function setImageAdjustmentForActiveViewer(kind, value) {
  content()?.adjust?.(kind, Number(value));
  showSlider(kind, Number(value));
}

export const requestSharpeningUpdate = (value) => setImageAdjustmentForActiveViewer('sharpening', value);
export const invertActiveViewer = () => content()?.invert?.();
export const rotateActiveViewer = (degrees) => content()?.rotate?.(degrees);
export const flipActiveViewer = (direction) => content()?.flip?.(direction);

export function resetActiveViewer() {
  content()?.reset?.();
  showSliders();
}

function showSliders() {
  const adjustments = content()?.adjustments ?? NEUTRAL_ADJUSTMENTS;
  for (const kind of Object.keys(SLIDER_DECIMALS)) showSlider(kind, adjustments[kind]);
}

function showSlider(kind, value) {
  for (const prefix of ['', 'mobile-']) {
    byId(`${prefix}${kind}-slider`).value = value;
    byId(`${prefix}${kind}-label`).textContent = value.toFixed(SLIDER_DECIMALS[kind]);
  }
}

// The panes of a volume are pictures that the server renders: the viewer's tools, the adjustments and the
// orientation do nothing there, so they are not offered while a volume is the active window.
function offerWhatActsOnTheActiveWindow() {
  const metadata = activeWindow()?.metadata;
  const onVolume = Boolean(metadata) && isVolume(metadata);
  for (const control of document.querySelectorAll('[data-not-on-volume]')) control.hidden = onVolume;
}

onWorkspaceChange(showSliders);
onWorkspaceChange(offerWhatActsOnTheActiveWindow);
