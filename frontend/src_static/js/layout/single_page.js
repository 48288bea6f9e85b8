// The active patient belongs to the session, which all tabs share. An older page would go on
// showing a former patient's name, so only the newest page of a browser stays usable.

import { element, icon } from '../shared/dom.js';

export function claimBrowser() {
  const id = String(Date.now());
  sessionStorage.setItem('tab_id', id);

  const channel = new BroadcastChannel('dvt_viewer_single_tab');
  channel.addEventListener('message', ({ data }) => {
    if (data.type !== 'NEW_TAB_OPENED' || data.id === id) return;
    channel.close();
    giveWay();
  });
  channel.postMessage({ type: 'NEW_TAB_OPENED', id });

  // The same holds for a page that "Back" brings out of the browser's memory.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) location.reload();
  });
}

function giveWay() {
  window.close();
  // Lets scripts release what the new page needs: camera, microphone, serial port.
  window.dispatchEvent(new Event('tavrinox:page-displaced'));
  releaseViewer();
  document.title = 'Tavrinox 4 Web';
  document.body.replaceChildren(
    element(
      'div',
      { class: 'empty-state warning' },
      icon('fa-triangle-exclamation'),
      element('h1', {}, 'Sitzung verschoben'),
      element('p', {}, 'Ein neuer Patient wurde in einem anderen Tab geöffnet.'),
      element('button', { class: 'btn btn-primary', onclick: () => location.reload() }, 'Diesen Tab reaktivieren'),
    ),
  );
}

function releaseViewer() {
  if (!window.cornerstone) return;
  try {
    window.cornerstone.getRenderingEngine('DVT_ENGINE')?.destroy();
    window.cornerstone.cache.purgeCache();
    console.log('Cornerstone Ressourcen erfolgreich freigegeben.');
  } catch (error) {
    console.warn('Fehler beim Freigeben der Ressourcen:', error);
  }
}
