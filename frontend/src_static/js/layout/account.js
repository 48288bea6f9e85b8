import { byId } from '../shared/dom.js';
import { showMessage } from '../shared/feedback.js';
import { submit } from './form_submission.js';

const messageArea = byId('password-change-message');

export function setUpAccountDialog() {
  byId('copy-api-key-button').addEventListener('click', copyApiKey);
  byId('password-change-form').addEventListener('submit', changePassword);
}

async function copyApiKey() {
  const field = byId('user-api-key');
  try {
    await navigator.clipboard.writeText(field.value);
  } catch {
    // Without TLS there is no clipboard interface.
    field.select();
    if (!document.execCommand('copy')) return showMessage(messageArea, 'API-Key konnte nicht kopiert werden.', 'error');
  }
  showMessage(messageArea, 'API-Key wurde kopiert.', 'success');
}

async function changePassword(event) {
  event.preventDefault();
  const body = { current_password: byId('current-password').value, new_password: byId('new-password').value };
  if (body.new_password !== byId('new-password-repeat').value)
    return showMessage(messageArea, 'Die neuen Passwörter stimmen nicht überein.', 'error');
  if (await submit('/api/change_password', body, messageArea)) event.target.reset();
}
