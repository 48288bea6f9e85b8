// The menu and the dialogs of the layout, and the keyboard inside the dialogs of a page.
// A dialog of the layout receives the event "modal-opened" when it is shown.

import { byId } from '../shared/dom.js';

const overlay = byId('modal-overlay');
const menu = byId('main-dropdown');
const menuButton = byId('main-menu-button');
const medicalNotice = byId('medical-notice-modal');
let opener = null;
let pageDialog = null;

export function openModal(id) {
  opener = menu.contains(document.activeElement) ? menuButton : document.activeElement;
  showMenu(false);
  const dialog = byId(id);
  showOnly(dialog);
  dialog.tabIndex = -1;
  dialog.focus();
  dialog.dispatchEvent(new Event('modal-opened'));
}

export function closeAllModals() {
  showOnly(null);
  opener?.focus();
}

function showOnly(dialog) {
  overlay.hidden = !dialog;
  for (const each of overlay.querySelectorAll('.modal-content')) each.hidden = each !== dialog;
  // Keeps the keyboard inside the dialog.
  for (const part of document.querySelectorAll('.app-header, .app-main, .status-bar')) part.inert = Boolean(dialog);
}

// Shows a page's own dialog (an element of the class `modal-overlay`) and keeps the keyboard inside it, as the
// layout does with its dialogs: everything beside it turns inert. Escape calls `close`, which is expected to
// call closePageDialog.
export function openPageDialog(dialog, close) {
  if (pageDialog) closePageDialog(pageDialog.dialog);
  const inert = [];
  for (let node = dialog; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.inert) continue;
      sibling.inert = true;
      inert.push(sibling);
    }
  }
  pageDialog = { dialog, close, inert, opener: document.activeElement };
  dialog.hidden = false;
  const content = dialog.querySelector('.modal-content') ?? dialog;
  content.tabIndex = -1;
  content.focus();
}

// Hides it again and gives the focus back to what had it before.
export function closePageDialog(dialog) {
  dialog.hidden = true;
  if (pageDialog?.dialog !== dialog) return;
  const { inert, opener } = pageDialog;
  pageDialog = null;
  for (const node of inert) node.inert = false;
  opener?.focus();
}

// The medical notice can only be left by accepting it.
function dismiss() {
  if (pageDialog) pageDialog.close();
  else if (!overlay.hidden && medicalNotice.hidden) closeAllModals();
}

function showMenu(shown) {
  menu.hidden = !shown;
  menuButton.setAttribute('aria-expanded', shown);
}

// Selecting text in a field and letting go beside the dialog also counts as a click on the overlay.
let pressedOn = null;
overlay.addEventListener('pointerdown', (event) => (pressedOn = event.target));
overlay.addEventListener('click', (event) => {
  if (event.target === overlay && pressedOn === overlay) dismiss();
});

menuButton.addEventListener('click', () => showMenu(menu.hidden));
document.addEventListener('click', (event) => {
  if (!event.target.closest('.menu-container')) showMenu(false);
});
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  showMenu(false);
  dismiss();
});
