// What every page has, also before the login: the menu, the dialogs and the fading of messages.

import { fadeOutLater } from '../shared/feedback.js';
import { closeAllModals, openModal } from './dialogs.js';

Object.assign(window, { openModal, closeAllModals });

document.querySelectorAll('.flash-msg').forEach(fadeOutLater);
