// The acquisition page: files by dialog or drop, pictures of the intraoral camera, a preview strip, the
// archive to write to, and one upload per medium with its own result.
import { getJson, isPatientChange, withQuery } from './shared/http.js';

// An upload may take long to send before the server can begin its answer.
const UPLOAD_TIMEOUT_MS = 10 * 60_000;

(() => {
  const state = {
    media: [], // { id, file, url }
    targets: [],
    target: null,
    paused: false,
    uploading: false,
  };
  let nextId = 1;

  const byId = (id) => document.getElementById(id);
  // The patient that the page shows; the server refuses to file anything once another one is selected.
  const pagePatientId = () => window.activePatient?.id ?? '';

  function escapeHtml(text) {
    return String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // Write targets

  // Whom the image would go to in that archive: its own record, which need not be the patient that the page is for.
  // As HTML, in which the birth date is never broken over two lines.
  function targetPatient(target) {
    if (!target) return '';
    const born = target.geburtsdatum ? `<span class="date">geb.\u00a0${escapeHtml(target.geburtsdatum)}</span>` : '';
    return [escapeHtml(target.name), born].filter(Boolean).join(' · ');
  }

  function showChosenTarget(fallback) {
    byId('write-target-label').textContent = state.target ? state.target.title : fallback;
    byId('write-target-patient').innerHTML = targetPatient(state.target);
  }

  async function loadWriteTargets() {
    let none = 'Kein beschreibbares Archiv';
    try {
      const url = withQuery('/aufnahme/api/write_targets', { patient_id: pagePatientId() });
      state.targets = (await getJson(url, { cache: 'no-store' })).targets ?? [];
    } catch (error) {
      state.targets = [];
      none = error.message;
    }
    state.target = state.targets.find((target) => target.default) ?? state.targets[0] ?? null;
    showChosenTarget(none);
    renderWriteTargets();
    renderMedia();
  }

  function renderWriteTargets() {
    const popover = byId('write-target-popover');
    popover.innerHTML = state.targets
      .map((target) => `<button type="button" class="write-target-choice${target === state.target ? ' active' : ''}" data-source="${escapeHtml(target.source)}">`
        + `<span class="write-target-title">${escapeHtml(target.title)}</span>`
        + `<small class="write-target-patient">${targetPatient(target)}</small></button>`)
      .join('');
  }

  // Marks the choice in place, so that a choice made by the keyboard keeps the focus.
  function chooseWriteTarget(source) {
    state.target = state.targets.find((target) => target.source === source) ?? state.target;
    showChosenTarget('...');
    for (const choice of byId('write-target-popover').children) choice.classList.toggle('active', choice.dataset.source === state.target?.source);
  }

  // Media

  function addFiles(files) {
    for (const file of files) {
      state.media.push({ id: nextId++, file, url: window.aufnahmePreview?.previewUrl(file) ?? null });
    }
    renderMedia();
    window.setTimeout(() => scrollGallery(1e6), 50);
  }

  function removeMedium(id) {
    const index = state.media.findIndex((medium) => medium.id === id);
    if (index < 0) return;
    const [medium] = state.media.splice(index, 1);
    if (medium.url) URL.revokeObjectURL(medium.url);
    renderMedia();
  }

  function previewMarkup(medium) {
    const picture = medium.url
      ? `<img src="${medium.url}" alt="" draggable="false">`
      : `<div class="preview-placeholder"><i class="fa-solid fa-file-medical" aria-hidden="true"></i></div>`;
    return `<div class="preview-item" data-id="${medium.id}">
      ${picture}
      <span class="preview-name" title="${escapeHtml(medium.file.name)}">${escapeHtml(medium.file.name)}</span>
      <button type="button" class="preview-remove" data-remove="${medium.id}" title="Entfernen" aria-label="Entfernen">×</button>
    </div>`;
  }

  function renderMedia() {
    const count = state.media.length;
    byId('preview-list').innerHTML = state.media.map(previewMarkup).join('');
    byId('preview-grid').innerHTML = state.media.map(previewMarkup).join('');
    byId('file-count-badge').textContent = String(count);
    byId('file-count').textContent = `${count} Medien ausgewählt`;
    const ready = count > 0 && state.target !== null && !state.uploading;
    byId('start-import-btn').classList.toggle('disabled', !ready);
  }

  // Modes

  function markOption(option) {
    document.querySelectorAll('.import-sidebar .import-option:not(.write-target-option)').forEach((item) => item.classList.toggle('active', item === option));
  }

  function showFileImportMode(option) {
    markOption(option);
    stopCamera();
    byId('camera-zone').hidden = true;
    byId('drop-zone').hidden = false;
  }

  function showDirectCameraMode(option) {
    markOption(option ?? byId('intraoral-import-option'));
    byId('drop-zone').hidden = true;
    byId('camera-zone').hidden = false;
  }

  // Camera

  function setCameraStatus(text, kind) {
    const status = byId('camera-status');
    status.textContent = text;
    status.className = `camera-status ${kind}`;
  }

  async function startCameraDirectly() {
    showDirectCameraMode();
    if (window.cameraStream) return;
    if (!navigator.mediaDevices?.getUserMedia) {
      setCameraStatus('Kamera wird von diesem Browser nicht unterstützt', 'error');
      return;
    }
    const deviceId = window.selectedCameraDeviceId;
    try {
      setCameraStatus('Kamera wird gestartet...', 'waiting');
      window.cameraStream = await navigator.mediaDevices.getUserMedia({
        video: deviceId ? { deviceId: { exact: deviceId } } : true,
        audio: false,
      });
      const video = byId('intraoral-video');
      video.srcObject = window.cameraStream;
      await video.play().catch(() => {});
      state.paused = false;
      updatePauseButton();
      setCameraStatus('Kamera aktiv', 'active');
    } catch (error) {
      window.cameraStream = null;
      setCameraStatus(`Kamera nicht verfügbar: ${error.message || error.name}`, 'error');
    }
  }

  function stopCamera() {
    const stream = window.cameraStream ?? byId('intraoral-video')?.srcObject;
    stream?.getTracks().forEach((track) => track.stop());
    window.cameraStream = null;
    const video = byId('intraoral-video');
    if (video) video.srcObject = null;
    state.paused = false;
    updatePauseButton();
    if (byId('camera-status')) setCameraStatus('Kamera deaktiviert', 'waiting');
  }

  function updatePauseButton() {
    const button = byId('camera-pause-toggle-btn');
    if (button) button.innerHTML = state.paused ? '<i class="fa-solid fa-play" aria-hidden="true"></i> Weiter' : '<i class="fa-solid fa-pause" aria-hidden="true"></i> Pause';
  }

  function toggleCameraPause() {
    const video = byId('intraoral-video');
    if (!window.cameraStream) return;
    state.paused = !state.paused;
    if (state.paused) {
      video.pause();
      setCameraStatus('Vorschau angehalten', 'paused');
    } else {
      video.play().catch(() => {});
      setCameraStatus('Kamera aktiv', 'active');
    }
    updatePauseButton();
  }

  function captureCameraImage() {
    const video = byId('intraoral-video');
    if (!window.cameraStream || !video.videoWidth) {
      setCameraStatus('Bitte zuerst die Kamera starten', 'error');
      return;
    }
    const canvas = byId('intraoral-canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0);
    canvas.toBlob((blob) => {
      if (!blob) return;
      const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '_').slice(0, 15);
      addFiles([new File([blob], `Intraoral_${stamp}.jpg`, { type: 'image/jpeg' })]);
      setCameraStatus('Bild aufgenommen', 'active');
    }, 'image/jpeg', 0.92);
  }

  // Strip

  function scrollGallery(pixels) {
    byId('scroll-container')?.scrollBy({ left: pixels, behavior: 'smooth' });
  }

  // Upload

  function openUploadModal() {
    if (!state.media.length || !state.target || state.uploading) return;
    byId('modal-title').textContent = 'Import bestätigen';
    byId('modal-message').textContent = `${state.media.length} Medien werden in „${state.target.title}“ gespeichert.`;
    byId('modal-target-patient').innerHTML = targetPatient(state.target);
    byId('modal-confirm-view').hidden = false;
    byId('modal-upload-view').hidden = true;
    byId('modal-footer-btns').hidden = false;
    byId('upload-results-list').innerHTML = '';
    byId('modal-progress-fill').style.width = '0%';
    // Keeps the keyboard inside while it is open; Escape closes it.
    window.openPageDialog(byId('upload-modal'), closeUploadModal);
  }

  function closeUploadModal() {
    if (state.uploading) return;
    window.closePageDialog(byId('upload-modal'));
  }

  // One line per medium; a successful answer may still report that the archive refused it. A medium that went into
  // an archive's import folder is not yet among the archive's recordings, and the line says so.
  function outcomeOf(answer) {
    if (answer && answer.status !== 'error' && answer.status !== 'not_supported' && !answer.error) {
      const pending = String(answer.path ?? '').includes('::PENDING_IMPORT::');
      return { ok: true, text: pending ? 'Gespeichert im Importordner. Im Archiv erscheint die Aufnahme, sobald es die Datei importiert hat.' : 'Gespeichert' };
    }
    return { ok: false, text: answer?.message || answer?.error || 'Fehler' };
  }

  async function uploadOne(medium) {
    const form = new FormData();
    form.append('file', medium.file, medium.file.name);
    form.append('source', state.target.source);
    form.append('target_name', state.target.name ?? '');
    form.append('patient_id', pagePatientId());
    try {
      return outcomeOf(await getJson('/aufnahme/api/upload', { method: 'POST', body: form, timeout: UPLOAD_TIMEOUT_MS }));
    } catch (error) {
      return { ok: false, patientChanged: isPatientChange(error), text: error.message };
    }
  }

  async function executeUpload() {
    if (state.uploading || !state.media.length || !state.target) return;
    state.uploading = true;
    byId('modal-title').textContent = 'Import läuft...';
    byId('modal-confirm-view').hidden = true;
    byId('modal-upload-view').hidden = false;
    byId('modal-footer-btns').hidden = true;
    byId('upload-modal').querySelector('.modal-content').focus();
    const list = byId('upload-results-list');
    const media = [...state.media];
    let failures = 0;
    for (const [index, medium] of media.entries()) {
      const line = document.createElement('li');
      line.className = 'upload-result pending';
      line.textContent = `${medium.file.name}: wird gesendet...`;
      list.appendChild(line);
      const outcome = await uploadOne(medium);
      line.className = `upload-result ${outcome.ok ? 'success' : 'error'}`;
      line.textContent = `${medium.file.name}: ${outcome.text}`;
      if (outcome.ok) removeMedium(medium.id);
      else failures += 1;
      byId('modal-progress-fill').style.width = `${Math.round(((index + 1) / media.length) * 100)}%`;
      // The request module has told of it, and loads the page again for the patient who is selected now.
      if (outcome.patientChanged) break;
    }
    state.uploading = false;
    byId('modal-title').textContent = failures ? `Import abgeschlossen, ${failures} fehlgeschlagen` : 'Import abgeschlossen';
    const footer = byId('modal-footer-btns');
    footer.hidden = false;
    footer.querySelector('.btn-primary').hidden = true;
    footer.querySelector('.btn:not(.btn-primary)').textContent = 'Schließen';
    renderMedia();
  }

  function resetModalButtons() {
    const footer = byId('modal-footer-btns');
    footer.querySelector('.btn-primary').hidden = false;
    footer.querySelector('.btn:not(.btn-primary)').textContent = 'Abbrechen';
  }

  document.addEventListener('DOMContentLoaded', () => {
    const dropZone = byId('drop-zone');
    const input = byId('file-input');
    input.addEventListener('change', () => {
      addFiles([...input.files]);
      input.value = '';
    });
    dropZone.addEventListener('dragover', (event) => {
      event.preventDefault();
      dropZone.classList.add('dragover');
    });
    dropZone.addEventListener('dragleave', () => dropZone.classList.remove('dragover'));
    dropZone.addEventListener('drop', (event) => {
      event.preventDefault();
      dropZone.classList.remove('dragover');
      addFiles([...(event.dataTransfer?.files ?? [])]);
    });
    // The focus goes on to the next medium's button, or to the strip's end.
    const remove = (event) => {
      const button = event.target.closest('[data-remove]');
      if (!button) return;
      const list = event.currentTarget;
      const index = [...list.querySelectorAll('[data-remove]')].indexOf(button);
      removeMedium(Number(button.dataset.remove));
      const buttons = list.querySelectorAll('[data-remove]');
      (buttons[Math.min(index, buttons.length - 1)] ?? byId('start-import-btn')).focus();
    };
    byId('preview-list').addEventListener('click', remove);
    byId('preview-grid').addEventListener('click', remove);
    byId('write-target-popover').addEventListener('click', (event) => {
      const choice = event.target.closest('[data-source]');
      if (choice) chooseWriteTarget(choice.dataset.source);
    });
    byId('start-import-btn').addEventListener('click', () => {
      resetModalButtons();
      openUploadModal();
    });
    window.addEventListener('beforeunload', stopCamera);
    loadWriteTargets();
  });

  Object.assign(window, {
    showFileImportMode,
    showDirectCameraMode,
    startCameraDirectly,
    captureCameraImage,
    toggleCameraPause,
    stopCamera,
    scrollGallery,
    closeUploadModal,
    executeUpload,
  });
})();
