// What every page has, also before the login: the menu, the dialogs and the fading of messages.

import { fadeOutLater } from '../shared/feedback.js';
import { closeAllModals, closePageDialog, openModal, openPageDialog } from './dialogs.js';
import './flyouts.js';

Object.assign(window, { openModal, closeAllModals, openPageDialog, closePageDialog });

document.querySelectorAll('.flash-msg:not(.flash-alert)').forEach(fadeOutLater);
document.getElementById('status-flash-container')?.addEventListener('click', (event) => {
  event.target.closest('.flash-alert .close-mark')?.closest('.flash-msg').remove();
});
