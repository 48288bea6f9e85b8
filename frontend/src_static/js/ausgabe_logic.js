// The export page: gather a selection of the patient's images and download them one by one, as one ZIP file,
// or send that file by mail. It touches the page from the document-loaded event on.
import { getFile, getJson, isPatientChange, postJson, withQuery } from './shared/http.js';

(() => {
  const STORAGE = {
    queue: 'orvanis_export_queue',
    imageType: 'main-ui-export-image-type',
    action: 'main-ui-export-action',
    zipMode: 'main-ui-export-zip-mode',
    mailMode: 'main-ui-export-mail-mode',
  };
  const IMAGE_TYPE_LABELS = { dicom: 'DICOM', tif: 'TIFF', jpg: 'JPEG', png: 'PNG' };
  const ZIP_MODE_LABELS = { plain: 'unverschlüsselt', windows: 'Windows-kompatibel', aes: 'AES' };
  const MAIL_MODE_LABELS = { plain: 'ZIP unverschlüsselt', windows: 'ZIP Windows-kompatibel', aes: 'ZIP AES' };
  const endpoints = window.ausgabeEndpoints ?? {};

  function readQueue() {
    try {
      const queue = JSON.parse(localStorage.getItem(STORAGE.queue) ?? '[]');
      return Array.isArray(queue) ? queue : [];
    } catch {
      return [];
    }
  }

  const state = {
    stored: readQueue(),
    available: [],
    selected: [],
    imageType: localStorage.getItem(STORAGE.imageType) || 'dicom',
    action: localStorage.getItem(STORAGE.action) || 'direct',
    zipMode: localStorage.getItem(STORAGE.zipMode) || 'plain',
    mailMode: localStorage.getItem(STORAGE.mailMode) || 'plain',
    password: '',
    passwordTarget: 'download',
    editor: null,
    exporting: false,
  };

  const byId = (id) => document.getElementById(id);
  // The patient that the page shows; the server refuses to export anything once another one is selected.
  const pagePatientId = () => window.activePatient?.id ?? '';
  // What a failed request means: the answer's own error, else what the request module tells of it.
  const failureText = (error) => error.answer?.error || error.message;

  function escapeHtml(text) {
    return String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // Loading

  function firstPath(...candidates) {
    return candidates.find((candidate) => typeof candidate === 'string' && candidate !== '') ?? '';
  }

  // The best original of a recording. A stored TIFF or JPEG comes before its small preview.
  function itemOf(recording) {
    const capabilities = recording.viewer_capabilities ?? {};
    const best = firstPath(capabilities.dicom?.path, capabilities.raster_best?.path, recording.orig, capabilities.preview?.path, recording.path);
    const original = `/patient/api/get_dicom_raw?path=${encodeURIComponent(best)}`;
    const label = `${recording.typ || 'Aufnahme'} | ${recording.datum || ''} ${recording.aufnahmezeit || ''}`;
    return { id: original, thumb: `/patient/api/thumbnail?path=${encodeURIComponent(recording.path ?? '')}`, original, label };
  }

  // Every reference by which an item may name one of the recording's files.
  function referencesOf(recording) {
    const capabilities = recording.viewer_capabilities ?? {};
    const candidates = [capabilities.dicom?.path, capabilities.raster_best?.path, capabilities.preview?.path, recording.orig, recording.path];
    return candidates.filter((candidate) => typeof candidate === 'string' && candidate !== '');
  }

  // The reference that an address of this program asks `route` for, else null.
  function requestedReference(address, route) {
    try {
      const url = new URL(String(address), location.href);
      return url.origin === location.origin && url.pathname === route ? url.searchParams.get('path') : null;
    } catch {
      return null;
    }
  }

  // Stored items may stem from another patient's page: only those whose image and thumbnail are among this
  // patient's recordings are offered. Without any such item the page offers all of the patient's recordings.
  async function loadAvailable() {
    const url = withQuery('/patient/api/get_active_patient_images', { patient_id: pagePatientId() });
    const recordings = (await getJson(url, { cache: 'no-store' })).aufnahmen ?? [];
    const own = new Set(recordings.flatMap(referencesOf));
    const isOwn = (item) => own.has(requestedReference(item?.original, '/patient/api/get_dicom_raw'))
      && own.has(requestedReference(item?.thumb, '/patient/api/thumbnail'));
    const stored = state.stored.filter(isOwn);
    state.available = stored.length ? stored : recordings.map(itemOf);
  }

  // Rendering

  function availableCard(item) {
    return `<button type="button" class="export-card" data-id="${escapeHtml(item.id)}" title="${escapeHtml(item.label)}">
      <img src="${escapeHtml(item.thumb)}" alt="" draggable="false" loading="lazy">
      <span class="export-card-add" aria-hidden="true">+</span>
      <span class="export-card-label">${escapeHtml(item.label)}</span>
    </button>`;
  }

  function selectedCard(item) {
    return `<div class="export-card selected" data-id="${escapeHtml(item.id)}" title="${escapeHtml(item.label)}">
      <button type="button" class="export-card-remove" data-remove="${escapeHtml(item.id)}" title="Aus Exportauswahl entfernen" aria-label="Aus Exportauswahl entfernen">×</button>
      <img src="${escapeHtml(item.thumb)}" alt="" draggable="false" loading="lazy">
      <span class="export-card-label">${escapeHtml(item.label)}</span>
    </div>`;
  }

  function render() {
    byId('source-list').innerHTML = state.available.length
      ? state.available.map(availableCard).join('')
      : '<p class="export-empty">Keine weiteren Bilder verfügbar.</p>';
    byId('target-list').innerHTML = state.selected.length
      ? state.selected.map(selectedCard).join('')
      : '<p class="export-empty">Noch keine Bilder für den Export ausgewählt.</p>';
    byId('export-count-badge').textContent = String(state.selected.length);
    byId('final-export-btn').disabled = state.selected.length === 0 || state.exporting;
    updateScrollButtons();
  }

  function updateScrollButtons() {
    const container = byId('export-scroll-container');
    const overflowing = container.scrollWidth > container.clientWidth;
    document.querySelectorAll('.export-scroll-btn').forEach((button) => {
      button.style.opacity = overflowing ? '1' : '0.35';
    });
  }

  function scrollToEnd() {
    window.setTimeout(() => {
      const container = byId('export-scroll-container');
      container.scrollTo({ left: container.scrollWidth, behavior: 'smooth' });
    }, 50);
  }

  // Moving items

  // A card moved by the keyboard leaves its place, so the focus goes to the one that takes it.
  function refocus(listId, selector, index, fallbackId) {
    const controls = byId(listId).querySelectorAll(selector);
    (controls[Math.min(index, controls.length - 1)] ?? byId(fallbackId)).focus();
  }

  function select(id) {
    const index = state.available.findIndex((item) => String(item.id) === String(id));
    if (index < 0) return;
    const hadFocus = byId('source-list').contains(document.activeElement);
    state.selected.push(...state.available.splice(index, 1));
    render();
    scrollToEnd();
    if (hadFocus) refocus('source-list', '.export-card', index, 'export-take-all-btn');
  }

  function deselect(id) {
    const index = state.selected.findIndex((item) => String(item.id) === String(id));
    if (index < 0) return;
    const hadFocus = byId('target-list').contains(document.activeElement);
    state.available.push(...state.selected.splice(index, 1));
    render();
    if (hadFocus) refocus('target-list', '[data-remove]', index, 'export-take-all-btn');
  }

  function selectAll() {
    if (!state.available.length) return;
    state.selected.push(...state.available);
    state.available = [];
    render();
    scrollToEnd();
  }

  // Choices and hint

  function modeLabel(labels, mode) {
    return labels[mode] ?? 'optional';
  }

  function updateChoices() {
    document.querySelectorAll('[data-image-type]').forEach((el) => el.classList.toggle('active', el.dataset.imageType === state.imageType));
    document.querySelectorAll('[data-zip-mode]').forEach((el) => el.classList.toggle('active', state.action === 'zip' && el.dataset.zipMode === state.zipMode));
    document.querySelectorAll('[data-mail-mode]').forEach((el) => el.classList.toggle('active', state.action === 'mail' && el.dataset.mailMode === state.mailMode));
    document.querySelectorAll('.export-direct').forEach((el) => el.classList.toggle('active', state.action === 'direct'));
    byId('zip-main-option').classList.toggle('active', state.action === 'zip');
    byId('mail-main-option').classList.toggle('active', state.action === 'mail');

    const typeLabel = IMAGE_TYPE_LABELS[state.imageType] ?? state.imageType;
    byId('selected-image-type-label').textContent = typeLabel;
    byId('selected-zip-mode-label').textContent = modeLabel(ZIP_MODE_LABELS, state.zipMode);
    byId('selected-mail-mode-label').textContent = modeLabel(MAIL_MODE_LABELS, state.mailMode);

    let hint = `Export: ${typeLabel}`;
    if (state.action === 'direct') hint += ' als Direktdownload';
    else if (state.action === 'zip') hint += ` als ZIP (${modeLabel(ZIP_MODE_LABELS, state.zipMode)})`;
    else if (state.action === 'mail') hint += ` per Mail (${modeLabel(MAIL_MODE_LABELS, state.mailMode)})`;
    byId('export-mode-hint').textContent = hint;
    byId('final-export-btn').textContent = state.action === 'mail' ? 'Versenden' : 'Speichern';
  }

  function store(key, value) {
    localStorage.setItem(key, value);
  }

  function chooseImageType(type) {
    state.imageType = type;
    store(STORAGE.imageType, type);
    updateChoices();
  }

  function mailEnabled() {
    return !byId('mail-main-option').classList.contains('unavailable');
  }

  function chooseAction(action, modeKey, mode) {
    state.action = action;
    store(STORAGE.action, action);
    if (modeKey) {
      state[modeKey] = mode;
      store(STORAGE[modeKey], mode);
    }
    updateChoices();
  }

  // Export

  function encryptionModeOf(mode) {
    return mode === 'windows' ? 'zipcrypto' : 'aes';
  }

  function zipName(mode, encrypted) {
    if (!encrypted) return `Export_${state.imageType}.zip`;
    return mode === 'windows' ? `Export_${state.imageType}_windows_kompatibel.zip` : `Export_${state.imageType}_aes_verschluesselt.zip`;
  }

  function selectionForServer() {
    return state.selected.map((item) => ({ id: item.id, original: item.original, label: item.label || '' }));
  }

  function saveBlob(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // Busy state and failures

  // A button that waits for its action: disabled, with a spinner.
  function setBusy(button, busy) {
    button.disabled = busy;
    button.classList.toggle('busy', busy);
    button.setAttribute('aria-busy', String(busy));
  }

  // The export button is busy while an export runs; `render` keeps it so.
  function setExporting(exporting) {
    state.exporting = exporting;
    setBusy(byId('final-export-btn'), exporting);
    if (!exporting) byId('final-export-btn').disabled = state.selected.length === 0;
  }

  function showExportError(lines) {
    const status = byId('export-status');
    status.replaceChildren(...lines.map((line) => Object.assign(document.createElement('div'), { textContent: line })));
    status.hidden = lines.length === 0;
  }

  // Each file is fetched and saved under the page's own name, which a link would lose to the server's.
  async function downloadOne(item) {
    const base = String(item.original).split('&format=')[0];
    const name = String(item.id ?? '').replace(/[^A-Za-z0-9_-]+/g, '_') || 'image';
    const extension = state.imageType === 'dicom' ? 'dcm' : state.imageType;
    const { blob } = await getFile(`${base}&format=${state.imageType}`);
    saveBlob(blob, `Export_${name}.${extension}`);
  }

  async function directDownloads() {
    const failures = [];
    setExporting(true);
    await Promise.all(state.selected.map(async (item, index) => {
      await new Promise((resolve) => window.setTimeout(resolve, index * 400));
      try {
        await downloadOne(item);
      } catch (error) {
        failures.push(`Download fehlgeschlagen: ${item.label || item.id}: ${failureText(error)}`);
      }
    }));
    setExporting(false);
    showExportError(failures);
  }

  // Both exports send the page's patient, the selection, and how the archive is made and locked.
  function exportRequest(mode, encrypted, fields = {}) {
    return {
      patient_id: pagePatientId(),
      ...fields,
      images: selectionForServer(),
      image_format: state.imageType,
      encrypted,
      encryption_mode: encryptionModeOf(mode),
      password: encrypted && state.password ? state.password : null,
    };
  }

  async function downloadZip(encrypted) {
    setExporting(true);
    try {
      const { blob } = await getFile(endpoints.exportZip, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(exportRequest(state.zipMode, encrypted)),
        failure: 'ZIP-Export fehlgeschlagen.',
      });
      saveBlob(blob, zipName(state.zipMode, encrypted));
    } catch (error) {
      // The request module has told of a change of patient already, and loads the page again.
      if (!isPatientChange(error)) window.alert(failureText(error));
    } finally {
      setExporting(false);
    }
  }

  // Password dialog

  async function fetchPassword() {
    const [renew, confirm] = [byId('zip-password-new-btn'), byId('zip-password-confirm-btn')];
    setBusy(renew, true);
    confirm.disabled = true;
    try {
      const body = await getJson(endpoints.generatePassword, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        failure: 'Passwort konnte nicht erzeugt werden.',
      });
      if (body.password) state.password = body.password;
      else window.alert(body.error || 'Passwort konnte nicht erzeugt werden.');
    } catch (error) {
      window.alert(failureText(error));
    } finally {
      setBusy(renew, false);
      confirm.disabled = false;
    }
    byId('zip-password-value').textContent = state.password || '-';
  }

  async function openPasswordDialog(target) {
    state.passwordTarget = target;
    byId('zip-password-confirm-btn').textContent = target === 'mail' ? 'Weiter zur Mail' : 'Speichern';
    byId('zip-password-value').textContent = state.password || '-';
    showDialog('zip-password-modal');
    await fetchPassword();
  }

  async function copyPassword() {
    if (!state.password) return;
    try {
      await navigator.clipboard.writeText(state.password);
    } catch {
      const box = byId('zip-password-value');
      const range = document.createRange();
      range.selectNodeContents(box);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      document.execCommand('copy');
    }
  }

  function confirmPassword() {
    if (!state.password) return;
    hideDialog('zip-password-modal');
    if (state.passwordTarget === 'mail') openMailDialog();
    else downloadZip(true);
  }

  // Mail dialog

  function mailNote(mode) {
    const passwordParagraph = '<p>Das Passwort erhalten Sie aus Sicherheitsgründen auf einem separaten Kommunikationsweg.</p>';
    if (mode === 'aes') {
      return '<p><strong>Hinweis zur verschlüsselten ZIP-Datei:</strong><br>Der Anhang wurde mit AES verschlüsselt. Diese Verschlüsselung wird vom Windows-Explorer in der Regel nicht direkt unterstützt. Bitte verwenden Sie zum Entpacken ein geeignetes Programm wie 7-Zip, WinRAR oder ein vergleichbares ZIP-Programm.</p>' + passwordParagraph;
    }
    if (mode === 'windows') {
      return '<p><strong>Hinweis zur ZIP-Datei:</strong><br>Der Anhang ist passwortgeschützt und kann in der Regel direkt mit dem Windows-Explorer geöffnet werden.</p>' + passwordParagraph;
    }
    return '';
  }

  function mailTemplate(mode) {
    const empty = '<p><br></p>';
    const note = mailNote(mode);
    return ['<p>Guten Tag,</p>', empty, '<p>anbei erhalten Sie den gewünschten Bildexport als ZIP-Datei.</p>', empty,
      ...(note ? [note, empty] : []), '<p>Bei Rückfragen stehen wir Ihnen gerne zur Verfügung.</p>', empty,
      '<p>Mit freundlichen Grüßen<br>Ihr Praxisteam</p>'].join('');
  }

  function makeEditor() {
    const Quill = window.Quill;
    if (!Quill) return null;
    for (const name of ['size', 'color', 'background', 'align']) {
      Quill.register(Quill.import(`attributors/style/${name}`), true);
    }
    return new Quill('#mail-editor-container', {
      theme: 'snow',
      modules: {
        toolbar: [
          [{ size: ['small', false, 'large', 'huge'] }],
          ['bold', 'italic', 'underline', 'strike'],
          [{ color: [] }, { background: [] }],
          [{ align: [] }],
          [{ list: 'ordered' }, { list: 'bullet' }],
          [{ indent: '-1' }, { indent: '+1' }],
          ['clean'],
        ],
      },
    });
  }

  function setStatus(text, colour) {
    const status = byId('mail-export-status');
    status.textContent = text;
    status.style.color = colour ?? '';
  }

  function openMailDialog() {
    setStatus('');
    const subject = byId('mail-subject');
    if (!subject.value) subject.value = 'Bildexport';
    state.editor ??= makeEditor();
    if (state.editor && state.editor.getText().trim() === '') {
      state.editor.clipboard.dangerouslyPasteHTML(mailTemplate(state.mailMode));
    }
    showDialog('mail-export-modal');
  }

  async function sendMail() {
    const recipient = byId('mail-recipient').value.trim();
    const subject = byId('mail-subject').value.trim();
    if (!recipient) {
      setStatus('Bitte Empfängeradresse angeben.', '#dc3545');
      return;
    }
    const encrypted = state.mailMode !== 'plain';
    const button = byId('mail-send-btn');
    setStatus('Mail wird gesendet...');
    setBusy(button, true);
    try {
      const fields = { recipient, subject, message: state.editor ? state.editor.root.innerHTML : '' };
      const body = await postJson(endpoints.sendMail, exportRequest(state.mailMode, encrypted, fields), {
        failure: 'Mailversand fehlgeschlagen.',
      });
      if (body.success !== true) {
        setStatus(body.error || 'Mailversand fehlgeschlagen.', '#dc3545');
        return;
      }
      setStatus(body.message || 'Mail wurde versendet.', '#28a745');
    } catch (error) {
      setStatus(failureText(error), '#dc3545');
    } finally {
      setBusy(button, false);
    }
  }

  // Dialogs keep the keyboard inside while they are open; Escape closes them.

  function hideDialog(id) {
    window.closePageDialog(byId(id));
  }

  function showDialog(id) {
    window.openPageDialog(byId(id), () => hideDialog(id));
  }

  // The export button

  function startExport() {
    if (!state.selected.length || state.exporting) return;
    showExportError([]);
    if (state.action === 'mail' && !mailEnabled()) showExportError(['Mailversand ist deaktiviert.']);
    else if (state.action === 'direct') directDownloads();
    else if (state.action === 'zip') {
      if (state.zipMode === 'plain') downloadZip(false);
      else openPasswordDialog('download');
    } else if (state.action === 'mail') {
      if (state.mailMode === 'plain') openMailDialog();
      else openPasswordDialog('mail');
    }
  }

  document.addEventListener('DOMContentLoaded', async () => {
    updateChoices();
    document.querySelectorAll('[data-image-type]').forEach((el) => el.addEventListener('click', () => chooseImageType(el.dataset.imageType)));
    document.querySelectorAll('.export-direct').forEach((el) => el.addEventListener('click', () => chooseAction('direct')));
    document.querySelectorAll('[data-zip-mode]').forEach((el) => el.addEventListener('click', () => chooseAction('zip', 'zipMode', el.dataset.zipMode)));
    document.querySelectorAll('[data-mail-mode]').forEach((el) => el.addEventListener('click', () => chooseAction('mail', 'mailMode', el.dataset.mailMode)));
    byId('source-list').addEventListener('click', (event) => {
      const card = event.target.closest('.export-card');
      if (card) select(card.dataset.id);
    });
    byId('target-list').addEventListener('click', (event) => {
      const button = event.target.closest('[data-remove]');
      if (button) deselect(button.dataset.remove);
    });
    byId('export-take-all-btn').addEventListener('click', selectAll);
    document.querySelectorAll('.export-scroll-btn').forEach((button) => button.addEventListener('click', () => {
      byId('export-scroll-container').scrollBy({ left: button.classList.contains('left') ? -220 : 220, behavior: 'smooth' });
    }));
    byId('final-export-btn').addEventListener('click', startExport);
    byId('zip-password-copy-btn').addEventListener('click', copyPassword);
    byId('zip-password-new-btn').addEventListener('click', fetchPassword);
    byId('zip-password-confirm-btn').addEventListener('click', confirmPassword);
    byId('mail-send-btn').addEventListener('click', sendMail);
    document.querySelectorAll('[data-close]').forEach((button) => button.addEventListener('click', () => hideDialog(button.dataset.close)));
    window.addEventListener('resize', updateScrollButtons);

    try {
      await loadAvailable();
    } catch (error) {
      showExportError(['Bilder konnten nicht geladen werden.', failureText(error)]);
      return;
    }
    render();
  });
})();
