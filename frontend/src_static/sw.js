// Shows the offline page when the server cannot be reached. The cache holds that page and the
// static files it needs, and nothing else: no patient data, no API key.

const CACHE = 'tavrinox-offline';
const OFFLINE_PAGE = '/offline.html';

// Files that the page's style sheets and scripts refer to.
const INDIRECT_FILES = [
  '/static/fonts/Roboto-Regular.ttf',
  '/static/fonts/Roboto-Medium.ttf',
  '/static/fontawesome/webfonts/fa-solid-900.woff2',
  '/static/fontawesome/webfonts/fa-regular-400.woff2',
  '/static/js/layout/dialogs.js',
  '/static/js/shared/dom.js',
  '/static/js/shared/feedback.js',
];

async function fillCache() {
  // Without the session cookie the layout holds neither the user nor the active patient.
  const page = await fetch(OFFLINE_PAGE, { credentials: 'omit', cache: 'no-store' });
  if (!page.ok) throw new Error(`${OFFLINE_PAGE}: ${page.status}`);
  const namedFiles = (await page.clone().text()).match(/(?<=")\/static\/[^"]+/g) ?? [];
  const cache = await caches.open(CACHE);
  await cache.addAll([...new Set([...namedFiles, ...INDIRECT_FILES])]);
  await cache.put(OFFLINE_PAGE, page);
}

async function fetchOrCached(request, cacheKey) {
  try {
    return await fetch(request);
  } catch {
    return (await caches.match(cacheKey)) ?? Response.error();
  }
}

self.addEventListener('install', (event) => event.waitUntil(fillCache().then(() => self.skipWaiting())));
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  if (request.mode === 'navigate') event.respondWith(fetchOrCached(request, OFFLINE_PAGE));
  else if (new URL(request.url).pathname.startsWith('/static/')) event.respondWith(fetchOrCached(request, request));
});
