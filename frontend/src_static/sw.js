// Shows the offline page when the server cannot be reached. The cache holds that page and the
// static files it needs, and nothing else: no patient data, no API key.

const CACHE = 'tavrinox-offline';
const OFFLINE_PAGE = '/offline.html';

// What a file names in turn, as addresses relative to it: a module's imports, a style sheet's fonts and pictures, a
// manifest's icons. The patterns read text, not syntax, so a name that does not answer is left out rather than
// failing the cache: a style sheet offers a font in formats that are not all shipped.
function referencesOf(path, text) {
  if (path.endsWith('.js')) return [...text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*['"]([^'"]+)['"]/g)].map((match) => match[1]);
  if (path.endsWith('.css')) return [...text.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)].map((match) => match[1]);
  if (path.endsWith('.webmanifest')) {
    try {
      return (JSON.parse(text).icons ?? []).map((icon) => icon.src);
    } catch {
      return [];
    }
  }
  return [];
}

// The static files of this server that `address`, seen from `base`, names; null for anything else.
function staticPath(address, base) {
  const url = new URL(address, base);
  return url.origin === self.location.origin && url.pathname.startsWith('/static/') ? url.pathname : null;
}

async function fillCache() {
  // Without the session cookie the layout holds neither the user nor the active patient.
  const page = await fetch(OFFLINE_PAGE, { credentials: 'omit', cache: 'no-store' });
  if (!page.ok) throw new Error(`${OFFLINE_PAGE}: ${page.status}`);
  const pageText = await page.clone().text();
  const pending = (pageText.match(/(?<=")\/static\/[^"]+/g) ?? []).map((path) => ({ path, needed: true }));
  const cache = await caches.open(CACHE);
  const taken = new Set();
  while (pending.length) {
    const { path, needed } = pending.shift();
    if (taken.has(path)) continue;
    taken.add(path);
    // Each body is read at once, a refusal's too: answers left unread hold their connections, and the next fetch
    // would wait for one.
    const answer = await fetch(path, { credentials: 'omit', cache: 'no-store' });
    if (!answer.ok) {
      await answer.body?.cancel();
      if (needed) throw new Error(`${path}: ${answer.status}`);
      continue;
    }
    const text = /\.(js|css|webmanifest)$/.test(path) ? await answer.clone().text() : '';
    await cache.put(path, answer);
    const base = new URL(path, self.location.origin);
    for (const address of referencesOf(path, text)) {
      const found = address.startsWith('data:') ? null : staticPath(address, base);
      if (found && !taken.has(found)) pending.push({ path: found, needed: false });
    }
  }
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
