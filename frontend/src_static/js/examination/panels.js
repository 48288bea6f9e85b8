// Opens and closes the side panels and the tool sheet of small screens.

import { byId } from '../shared/dom.js';

const GALLERY = 'gallery-panel';
const RIGHT_PANELS = ['tools-panel', 'info-panel', 'diagnosis-panel'];

const sheet = byId('mobile-tools-sheet');
const windowArea = byId('window-area');
const GAP_ABOVE_SHEET = 6;

const smallScreen = matchMedia('(max-width: 900px)');
export const isSmallScreen = () => smallScreen.matches;

function showPanel(id, shown) {
  byId(id).hidden = !shown;
  document.querySelector(`.side-tab[data-panel="${id}"]`).setAttribute('aria-expanded', shown);
}

export const openExamGallery = () => showPanel(GALLERY, true);
export const closeExamGallery = () => showPanel(GALLERY, false);

// On a small screen the gallery lies over the windows, so one that stood beside them closes when the screen
// narrows, as it starts closed there.
smallScreen.addEventListener('change', ({ matches }) => {
  if (matches) closeExamGallery();
});

export function toggleMobileGallery() {
  showPanel(GALLERY, byId(GALLERY).hidden);
}

export function togglePanel(id) {
  const opening = byId(id).hidden;
  for (const each of RIGHT_PANELS) showPanel(each, opening && each === id);
}

export function toggleMobileToolsSheet(shown = sheet.getAttribute('aria-hidden') === 'true') {
  if (shown) closeExamGallery();
  else if (sheet.contains(document.activeElement)) document.activeElement.blur();
  sheet.setAttribute('aria-hidden', !shown);
  makeRoomForSheet();
}

// The windows move up above the open sheet, so that the image stays in sight while it is adjusted.
function makeRoomForSheet() {
  const open = sheet.getAttribute('aria-hidden') === 'false' && isSmallScreen();
  const covered = sheet.offsetHeight - document.querySelector('.mobile-toolbar').offsetHeight;
  windowArea.style.paddingBottom = open ? `${Math.max(covered, 0) + GAP_ABOVE_SHEET}px` : '';
}

new ResizeObserver(makeRoomForSheet).observe(sheet);

export const closeMobileToolsSheetAfterAction = () => toggleMobileToolsSheet(false);

export function setMobileToolsSheetSliderFocus(slider, held) {
  slider.closest('.slider').classList.toggle('held', held);
  sheet.classList.toggle('adjusting', sheet.querySelector('.held') !== null);
}
