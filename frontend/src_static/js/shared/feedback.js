// Tells the user what is going on. A tone is 'success', 'warning' or 'error'.

import { byId, closeButton, element, icon } from './dom.js';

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

// Shows a message in the status bar for a few seconds, in place of the one before. One of the tone 'alert' stays,
// beside later ones, until the user closes it.
export function flash(text, tone) {
  const container = byId('status-flash-container');
  if (!container) return;
  const symbol = icon(tone === 'success' ? 'fa-circle-check' : 'fa-circle-exclamation');
  // The same alert once more takes the place of the first.
  const lasting = [...container.querySelectorAll('.flash-alert')].filter((alert) => messageText(alert) !== text);
  const message = tone === 'alert'
    ? element('span', { class: 'flash-msg flash-alert', role: 'alert' }, symbol, text, closeButton('Meldung schließen'))
    : element('span', { class: `flash-msg flash-${tone}` }, symbol, text);
  container.replaceChildren(...lasting, message);
  if (tone !== 'alert') fadeOutLater(message);
}

// The text of a message, without its close button.
const messageText = (message) => [...message.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE)
  .map((node) => node.textContent).join('').trim();

export function fadeOutLater(message) {
  setTimeout(() => (message.style.opacity = 0), FLASH_VISIBLE_MS);
  setTimeout(() => message.remove(), FLASH_VISIBLE_MS + FLASH_FADE_MS);
}
