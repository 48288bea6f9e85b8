// The "Praxis" tab of the settings dialog: the letterhead of printouts.

import { byId, element } from '../shared/dom.js';
import { showMessage } from '../shared/feedback.js';
import { getJson } from '../shared/http.js';
import { submit } from './form_submission.js';

const ENDPOINT = '/api/info-settings';
const LOGO_SIZE = 60;
const FIELDS = Object.entries({
  PRAXIS: 'practice-name',
  ZUSATZ: 'practice-extra',
  STRASSE: 'practice-street',
  PLZ: 'practice-zip',
  STADT: 'practice-city',
  LAND: 'practice-country',
  TELEFON: 'practice-phone',
  FAX: 'practice-fax',
  EMAIL: 'practice-email',
  WEB: 'practice-web',
});

const messageArea = byId('practice-settings-message');
let logo = '';

export function setUpPracticeTab() {
  // Should loading fail, saving must not replace the stored letterhead with empty fields.
  show(window.practiceInfo);
  byId('settings-tab-practice').addEventListener('submit', save);
  byId('practice-logo-choose').addEventListener('click', () => byId('practice-logo-input').click());
  byId('practice-logo-clear').addEventListener('click', () => showLogo(''));
  byId('practice-logo-input').addEventListener('change', chooseLogo);
}

export async function loadPracticeInfo() {
  messageArea.textContent = '';
  try {
    const answer = await getJson(ENDPOINT);
    if (answer.success === true) show(answer.info);
  } catch (error) {
    showMessage(messageArea, error.message, 'error');
  }
}

function show(info) {
  for (const [key, id] of FIELDS) byId(id).value = info[key] ?? '';
  showLogo(info.LOGO_BASE64 ?? '');
}

function showLogo(dataUrl) {
  logo = dataUrl;
  byId('practice-logo-preview').replaceChildren(logo ? element('img', { src: logo, alt: 'Praxislogo' }) : '×');
}

async function chooseLogo({ target: input }) {
  const [file] = input.files;
  if (!file) return;
  const image = element('img', { src: URL.createObjectURL(file) });
  try {
    await image.decode();
    showLogo(fitIntoSquare(image));
  } catch {
    showMessage(messageArea, 'Die Datei ist kein lesbares Bild.', 'error');
  }
  URL.revokeObjectURL(image.src);
  input.value = '';
}

function fitIntoSquare(image) {
  const canvas = element('canvas', { width: LOGO_SIZE, height: LOGO_SIZE });
  const scale = Math.min(LOGO_SIZE / image.width, LOGO_SIZE / image.height);
  const [width, height] = [image.width * scale, image.height * scale];
  const context = canvas.getContext('2d');
  context.imageSmoothingQuality = 'high';
  context.drawImage(image, (LOGO_SIZE - width) / 2, (LOGO_SIZE - height) / 2, width, height);
  return canvas.toDataURL('image/png');
}

async function save(event) {
  event.preventDefault();
  const typed = Object.fromEntries(FIELDS.map(([key, id]) => [key, byId(id).value]));
  const answer = await submit(ENDPOINT, { ...typed, LOGO_BASE64: logo }, messageArea);
  if (answer?.info) window.practiceInfo = answer.info;
}
