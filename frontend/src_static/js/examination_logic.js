// The examination page: offers the markup its functions and opens the images that were asked for.

import { setUpDetailsPanels } from './examination/details_panels.js';
import { clearToothFilter, loadGallery, toggleToothFilter } from './examination/gallery_panel.js';
import * as panels from './examination/panels.js';
import * as tools from './examination/tools.js';
import { openRecording } from './examination/workspace.js';
import { takeOver } from './shared/lightbox.js';

const ROOM_FOR_BOTH_PANELS = '(min-width: 1200px)';

// The server names the image as the patient's recordings do.
function openRequestedImage(path, recordings) {
  const recording = recordings.find((each) => each.orig === path || each.path === path);
  if (recording) return openRecording(recording);
  openRecording({ typ: 'Angefordertes Bild', orig: path }).addNotice(
    'Dieses Bild steht nicht in der Aufnahmeliste des Patienten. Bitte prüfen Sie die Zuordnung.',
    'warning',
  );
}

async function start() {
  if (!panels.isSmallScreen()) panels.openExamGallery();
  if (matchMedia(ROOM_FOR_BOTH_PANELS).matches) panels.togglePanel('tools-panel');
  tools.activateTool('Pan');
  setUpDetailsPanels();

  const recordings = await loadGallery();
  if (!recordings) return panels.openExamGallery();
  const chosen = takeOver(recordings);
  if (chosen.length > 0) chosen.forEach(openRecording);
  else if (window.activeImagePathFromServer) openRequestedImage(window.activeImagePathFromServer, recordings);
}

Object.assign(window, panels, tools, { toggleToothFilter, clearToothFilter });
start();
