// Requests to our server: every page script sends its requests through here, so that each failure is told alike
// on every page. Every failure is a RequestError whose message can be shown to the user. A request cancelled
// through its `signal` fails with the browser's AbortError instead.
//
// An answer that the page's patient is no longer the selected one (409 `patient_changed`) is told once, and the
// page is loaded again for the patient who is selected now; the request fails as any other. When a save of the
// settings made the page's patient stale (the reason `archives_changed`), the page is loaded again untold: the server
// leads it to the search, which says why, until the message is closed.

const DEFAULT_TIMEOUT_MS = 60_000;

const STATUS_MESSAGES = {
  403: 'Der Zugriff wurde verweigert.',
  404: 'Die Daten wurden nicht gefunden. Möglicherweise ist das Archiv nicht erreichbar.',
  413: 'Die Datei ist zu groß.',
};

export class RequestError extends Error {
  // `status` is 0 when no answer came. `answer` is the JSON body, if there was one.
  constructor(message, status = 0, answer = null) {
    super(message);
    this.status = status;
    this.answer = answer;
  }
}

export const isAbort = (error) => error.name === 'AbortError';

// Whether the request failed because another patient was selected since the page was made.
export const isPatientChange = (error) => error instanceof RequestError && error.status === 409
  && error.answer?.error === 'patient_changed';

// Whether that is so because a save of the settings re-pointed or removed an archive of the page's patient or rows.
export const isArchivesChange = (error) => isPatientChange(error) && error.answer.reason === 'archives_changed';

export function withQuery(path, parameters) {
  const pairs = Object.entries(parameters).map(([name, value]) => `${name}=${encodeURIComponent(value)}`);
  return `${path}?${pairs.join('&')}`;
}

// The options are those of fetch, and `timeout`: how many milliseconds the server may take to begin its answer
// (an upload counts from its start), `failure`: the message for a failed answer that brings none of its own, and
// `handlesArchivesChange`: whether the caller itself tells of an archives change, where the page stays.
export async function getJson(url, options) {
  const response = await request(url, options);
  return explainFailure(response.json(), 'Die Antwort des Servers ist unlesbar.');
}

// As getJson(), with the answer's headers beside: resolves to { body, headers }.
export async function getJsonWithHeaders(url, options) {
  const response = await request(url, options);
  const body = await explainFailure(response.json(), 'Die Antwort des Servers ist unlesbar.');
  return { body, headers: response.headers };
}

export function postJson(url, body, options) {
  const headers = { 'Content-Type': 'application/json' };
  return getJson(url, { method: 'POST', headers, body: JSON.stringify(body), ...options });
}

// Resolves to { blob, filename }.
export async function getFile(url, options) {
  const response = await request(url, options);
  const blob = await explainFailure(response.blob(), 'Die Übertragung wurde unterbrochen.');
  const filename = /filename="?([^";]*)/.exec(response.headers.get('Content-Disposition') ?? '')?.[1] ?? '';
  return { blob, filename };
}

// For requests of which only the newest counts: each call of the returned function cancels the
// signal that it handed out before.
export function newestOnly() {
  let controller;
  return () => {
    controller?.abort();
    controller = new AbortController();
    return controller.signal;
  };
}

let reloadingForNewPatient = false;

// Tells the message first, where there is one.
function reloadForNewPatient(message) {
  if (reloadingForNewPatient) return;
  reloadingForNewPatient = true;
  if (message) window.alert(message);
  location.reload();
}

async function request(url, { signal, timeout = DEFAULT_TIMEOUT_MS, failure, handlesArchivesChange, ...options } = {}) {
  signal?.throwIfAborted();
  const controller = new AbortController();
  signal?.addEventListener('abort', () => controller.abort(), { once: true });
  const timer = setTimeout(() => controller.abort(new RequestError('Der Server antwortet nicht.')), timeout);
  const response = await explainFailure(
    fetch(url, { ...options, signal: controller.signal }),
    'Keine Verbindung zum Server.',
  ).finally(() => clearTimeout(timer));

  if (response.redirected) throw redirectError(new URL(response.url).pathname);
  if (response.ok) return response;
  const answer = await response.json().catch(() => null);
  const fallback = STATUS_MESSAGES[response.status] ?? failure ?? `Der Server meldet einen Fehler (${response.status}).`;
  const error = new RequestError(answer?.message || answer?.error || fallback, response.status, answer);
  // The page was made for a patient who is no longer the selected one: it shows and does nothing for the new one.
  if (isArchivesChange(error)) {
    if (!handlesArchivesChange) reloadForNewPatient(null);
  } else if (isPatientChange(error)) {
    reloadForNewPatient(error.message);
  }
  throw error;
}

// The guards answer with a redirect to a page, which fetch follows as if nothing were wrong.
function redirectError(path) {
  if (path === '/login')
    return new RequestError('Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an.', 401);
  if (path === '/patient/') return new RequestError('Es ist kein Patient mehr ausgewählt.', 403);
  return new RequestError(STATUS_MESSAGES[403], 403);
}

async function explainFailure(promise, message) {
  try {
    return await promise;
  } catch (error) {
    throw isAbort(error) || error instanceof RequestError ? error : new RequestError(message);
  }
}
