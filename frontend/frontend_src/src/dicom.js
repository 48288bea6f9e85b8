// The DICOM decoder. It is loaded when the transfer policy first asks for a DICOM file.

import { imageLoader, metaData } from '@cornerstonejs/core';
import { init, wadouri } from '@cornerstonejs/dicom-image-loader';
import { metaData as metadataStore } from '@cornerstonejs/metadata';

init({ maxWebWorkers: 2, wasmBasePath: '/static/js/bundles/' });

// Decodes the first frame of a DICOM file into a picture (see js/examination/picture.js).
export async function decodeDicom(blob) {
  const imageId = wadouri.fileManager.add(blob);
  try {
    const image = await imageLoader.loadImage(imageId, { preScale: { enabled: false }, useRGBA: false });
    const { columns: width, rows: height } = image;
    const samples = image.getPixelData();
    if (image.color) return { width, height, planes: splitColours(samples, width * height), black: 0, white: 255 };
    const [black, white] = displayRange(image, metaData.get('voiLutModule', imageId));
    return { width, height, planes: [samples], black, white, inverted: image.invert };
  } finally {
    wadouri.fileManager.remove(wadouri.parseImageId(imageId).url);
    metadataStore.clearQuery('naturalized', imageId);
  }
}

// The stored values at both ends of the file's window, or of all its pixels where it has none.
function displayRange({ slope, intercept, minPixelValue, maxPixelValue }, window) {
  const [center, width] = [window?.windowCenter, window?.windowWidth].map((values) => [values].flat()[0]);
  if (!(Number.isFinite(center) && width > 1))
    return slope < 0 ? [maxPixelValue, minPixelValue] : [minPixelValue, maxPixelValue];
  return [center - width / 2, center + width / 2 - 1].map((value) => (value - intercept) / slope);
}

function splitColours(samples, count) {
  const stride = samples.length / count;
  return [0, 1, 2].map((channel) => {
    const plane = new Uint8Array(count);
    for (let index = 0; index < count; index++) plane[index] = samples[index * stride + channel];
    return plane;
  });
}
