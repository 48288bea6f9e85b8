// A recording with several frames is a volume. It is never downloaded: the server renders its views.

export function isVolume(metadata) {
  return metadata.numFrames > 1 && !metadata.isRaster;
}

// Takes over a window whose recording has turned out to be a volume. So far it shows the preview, if there is one.
export async function openVolume(viewerWindow) {
  viewerWindow.addNotice('Von diesem Volumen wird nur das Vorschaubild angezeigt.', 'warning');
}
