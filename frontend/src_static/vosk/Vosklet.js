// Speech is recognised on the server, which receives the microphone's audio from js/offline_voice.js. This script
// is loaded by every page but has nothing to do in the browser.
