// Which version of an image the transfer policy asks for, and how each gets its right polarity.

import { getFile, getJson, isAbort, RequestError, withQuery } from '../shared/http.js';
import { isDicom, originalRef } from '../shared/recordings.js';
import { decodeRaster } from './picture.js';
import { loadBundle } from './bundles.js';

const WEBP = { label: 'WebP', query: { format: 'webp' } };
const PNG = { label: 'Original', query: { format: 'png' } };
const AS_STORED = { label: 'Original', query: {} };
const LOSSLESS_DICOM = { label: 'DICOM verlustfrei', query: { format: 'dicom', variant: 'lossless' } };
const ORIGINAL_DICOM = { label: 'DICOM', query: { format: 'dicom', variant: 'original' } };

// The server gives this name to a raster that it has wrapped for want of an original.
const WRAPPED_RASTER = 'export.dcm';

// Null when the preview is all that is wanted.
export function wantedVersion(recording, policy, previewShown) {
  if (policy === 'preview_only' && previewShown) return null;
  if (policy === 'auto_best_dicom_lossless' && isDicom(recording)) return LOSSLESS_DICOM;
  if (policy !== 'fast_best') return WEBP;
  if (isDicom(recording)) return ORIGINAL_DICOM;
  return /\.jpe?g$/i.test(originalRef(recording)) ? AS_STORED : PNG;
}

export function fetchMetadata(recording, signal) {
  return getJson(withQuery('/patient/api/get_dicom_metadata', { path: originalRef(recording) }), { signal });
}

// The server renders the stored values of a DICOM file whatever its photometric interpretation.
function renderingIsInverted(metadata) {
  return metadata.photometricInterpretation === 'MONOCHROME1' && !metadata.isRaster;
}

export async function fetchPicture(recording, metadata, version, signal) {
  const url = withQuery('/patient/api/get_dicom_raw', { path: originalRef(recording), ...version.query });
  const { blob, filename } = await getFile(url, { signal });
  const asDicom = blob.type === 'application/dicom';
  const decode = asDicom ? (await loadBundle('dicom')).decodeDicom : decodeRaster;
  const picture = await decode(blob).catch((error) => {
    if (isAbort(error)) throw error;
    console.warn('Bild nicht lesbar:', error);
    throw new RequestError('Die Bilddatei ist beschädigt oder hat ein unbekanntes Format.');
  });
  signal.throwIfAborted();

  if (!asDicom || filename === WRAPPED_RASTER) return { ...picture, inverted: renderingIsInverted(metadata) };
  // An archive that wants an image inverted has done so in its rasters, but not in the original.
  const invertedByArchive = Boolean((metadata.viewerHints ?? recording.viewerHints)?.invertDefault);
  return { ...picture, inverted: Boolean(picture.inverted) !== invertedByArchive };
}

export function pixelAspect({ spacing }) {
  const [betweenRows, betweenColumns] = spacing ?? [];
  return betweenRows > 0 && betweenColumns > 0 ? betweenRows / betweenColumns : 1;
}
