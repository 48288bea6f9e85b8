// Fills a window: the preview at once, then the version that the transfer policy asks for.

import { deviceSettings } from '../shared/device_settings.js';
import { element } from '../shared/dom.js';
import { isAbort, newestOnly, RequestError } from '../shared/http.js';
import { hasPreview, isDicom, thumbnailUrl } from '../shared/recordings.js';
import { ImageContent } from './image_content.js';
import { decodeRaster } from './picture.js';
import { fetchMetadata, fetchPicture, pixelAspect, wantedVersion } from './versions.js';
import { isVolume, openVolume } from './volume.js';

// `onDescribed` is called when the window has got its metadata.
export function loadRecording(viewerWindow, onDescribed) {
  const { recording, signal } = viewerWindow;
  const image = new ImageContent();
  viewerWindow.setContent(image);

  const metadata = describe(viewerWindow, onDescribed);
  const previewDone = showPreview(viewerWindow, image);
  const nextAttempt = newestOnly();
  let shownVersion = null;

  async function showWantedVersion() {
    const attempt = nextAttempt();
    const policy = deviceSettings().viewerTransferPolicy;
    viewerWindow.setBusy(true);
    viewerWindow.clearProblem();
    try {
      const described = await metadata;
      if (isVolume(described) || policy === 'preview_only') await previewDone;
      attempt.throwIfAborted();
      if (isVolume(described)) {
        window.removeEventListener('tavrinox:viewer-transfer-policy-changed', showWantedVersion);
        await openVolume(viewerWindow);
      } else {
        await showVersion(wantedVersion(recording, policy, image.hasPicture), described, attempt);
      }
    } catch (error) {
      if (isAbort(error)) return;
      await previewDone;
      showFailure(viewerWindow, error);
    }
    viewerWindow.setBusy(false);
  }

  async function showVersion(version, described, attempt) {
    if (!version || version === shownVersion) return;
    const picture = await fetchPicture(recording, described, version, attempt);
    await previewDone;
    await image.show(picture, pixelAspect(described));
    shownVersion = version;
    viewerWindow.setQuality(version.label);
  }

  signal.addEventListener('abort', nextAttempt);
  window.addEventListener('tavrinox:viewer-transfer-policy-changed', showWantedVersion, { signal });
  showWantedVersion();
}

async function describe(viewerWindow, onDescribed) {
  try {
    viewerWindow.metadata = await fetchMetadata(viewerWindow.recording, viewerWindow.signal);
  } catch (error) {
    // Without its metadata a DICOM file could be shown in the wrong polarity, or be a whole volume.
    if (isAbort(error) || isDicom(viewerWindow.recording)) throw error;
    return {};
  }
  onDescribed();
  return viewerWindow.metadata;
}

// Never fails: without a preview, the better version is shown or says what is wrong.
// Previews come from the archive as they should look.
async function showPreview(viewerWindow, image) {
  const { recording } = viewerWindow;
  if (!hasPreview(recording)) return;
  const preview = element('img', { class: 'viewer-preview', alt: '', src: thumbnailUrl(recording) });
  try {
    // As a plain image it is on the screen before the viewer has started.
    viewerWindow.body.append(preview);
    await preview.decode();
    viewerWindow.setQuality('Vorschau');
    await image.show(await decodeRaster(preview));
  } catch (error) {
    console.warn('Vorschau nicht verfügbar:', error);
  }
  preview.remove();
}

function showFailure(viewerWindow, error) {
  if (!(error instanceof RequestError)) console.error(error);
  const reason = error instanceof RequestError ? error.message : '';
  const somethingShown = viewerWindow.content.hasPicture;
  const consequence = somethingShown
    ? 'Das Bild konnte nicht in voller Qualität geladen werden.'
    : 'Das Bild konnte nicht geladen werden.';
  viewerWindow.showProblem(`${consequence} ${reason}`, { somethingShown });
}
