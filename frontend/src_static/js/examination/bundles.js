// The large bundles that frontend_src builds.

import { RequestError } from '../shared/http.js';

export function loadBundle(name) {
  return import(`/static/js/bundles/${name}.js`).catch((error) => {
    console.error(error);
    throw new RequestError('Der Bildbetrachter konnte nicht geladen werden. Bitte laden Sie die Seite neu.');
  });
}

// It loads beside the page, which shows previews without it. The DICOM decoder empties the
// viewer's image cache when it starts, so it has to start before the first picture is shown.
export const viewerBundle = Promise.all([loadBundle('viewer'), loadBundle('dicom')]).then(([viewer]) => viewer);
