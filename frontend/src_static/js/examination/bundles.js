// The large bundles that frontend_src builds.

import { RequestError } from '../shared/http.js';

export function loadBundle(name) {
  return import(`/static/js/bundles/${name}.js`).catch((error) => {
    console.error(error);
    throw new RequestError('Der Bildbetrachter konnte nicht geladen werden. Bitte laden Sie die Seite neu.');
  });
}

// It loads beside the page, which shows previews without it.
export const viewerBundle = loadBundle('viewer');
