// Tells the user what is going on. A tone is 'success', 'warning' or 'error'.

import { byId, element, icon } from './dom.js';

const FLASH_VISIBLE_MS = 5000;
const FLASH_FADE_MS = 1000;

// The three states that stand in place of content.
export function loadingState(text) {
  return element('div', { class: 'empty-state', role: 'status' }, element('span', { class: 'spinner' }), text);
}

export function emptyState(text, iconName = 'fa-images') {
  return element('div', { class: 'empty-state' }, icon(iconName), text);
}

export function errorState(text) {
  return element('div', { class: 'empty-state error', role: 'alert' }, icon('fa-circle-exclamation'), text);
}

// Fills an element of the class `message`.
export function showMessage(target, text, tone) {
  target.textContent = text;
  target.className = `message ${tone}`;
}

// Shows a message in the status bar for a few seconds.
export function flash(text, tone) {
  const symbol = icon(tone === 'success' ? 'fa-circle-check' : 'fa-circle-exclamation');
  const message = element('span', { class: `flash-msg flash-${tone}` }, symbol, text);
  byId('status-flash-container')?.replaceChildren(message);
  fadeOutLater(message);
}

export function fadeOutLater(message) {
  setTimeout(() => (message.style.opacity = 0), FLASH_VISIBLE_MS);
  setTimeout(() => message.remove(), FLASH_VISIBLE_MS + FLASH_FADE_MS);
}
