// Previews of the media chosen for import. Pictures that the browser can show get one; DICOM and TIFF files,
// which it cannot, show a placeholder instead.

const SHOWN_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp', 'image/gif', 'image/bmp']);

export function previewUrl(file) {
  return SHOWN_TYPES.has(file.type) ? URL.createObjectURL(file) : null;
}

window.aufnahmePreview = { previewUrl };
