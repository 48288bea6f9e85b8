import { showMessage } from '../shared/feedback.js';
import { postJson } from '../shared/http.js';

const UNKNOWN_ANSWER = 'Unbekannte Antwort.';

// Posts a dialog's form and shows the server's message. Resolves to the answer, or to null after a failure.
export async function submit(url, body, messageArea) {
  try {
    const answer = await postJson(url, body);
    showMessage(messageArea, answer.message || UNKNOWN_ANSWER, 'success');
    return answer;
  } catch (error) {
    showMessage(messageArea, error.answer ? error.answer.message || UNKNOWN_ANSWER : error.message, 'error');
    return null;
  }
}
