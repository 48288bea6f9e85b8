// Voice control: streams the chosen microphone to the server's voice port as 16 kHz 16-bit mono PCM and carries
// out the commands that the server recognises in it, through the acquisition page's camera functions.
(() => {
  const SAMPLE_RATE = 16000;
  // About a tenth of a second of audio per message.
  const SAMPLES_PER_MESSAGE = 1600;
  const RETRY_AFTER_MS = 5000;

  // Runs in the audio thread: turns the microphone's float samples into little-endian 16-bit integers.
  const PCM_WORKLET = `
    class PcmSender extends AudioWorkletProcessor {
      constructor() {
        super();
        this.pending = new Int16Array(${SAMPLES_PER_MESSAGE});
        this.filled = 0;
      }
      process(inputs) {
        const samples = inputs[0][0];
        if (!samples) return true;
        for (const sample of samples) {
          const clamped = Math.max(-1, Math.min(1, sample));
          this.pending[this.filled++] = clamped < 0 ? clamped * 0x8000 : clamped * 0x7fff;
          if (this.filled === this.pending.length) {
            this.port.postMessage(this.pending.buffer, [this.pending.buffer]);
            this.pending = new Int16Array(${SAMPLES_PER_MESSAGE});
            this.filled = 0;
          }
        }
        return true;
      }
    }
    registerProcessor('pcm-sender', PcmSender);
  `;

  const COMMANDS = {
    camera_start: () => window.startCameraDirectly?.(),
    capture: () => window.captureCameraImage?.(),
    pause: () => isCameraPaused() || window.toggleCameraPause?.(),
    resume: () => isCameraPaused() && window.toggleCameraPause?.(),
    camera_stop: () => window.stopCamera?.(),
  };

  let running = null; // { stopped, socket, stream, context } while the voice control runs
  let retry = null;

  const showState = (state) => window.updateVoiceStatusIcon?.(state);

  function isCameraPaused() {
    const video = document.getElementById('intraoral-video');
    return Boolean(video?.srcObject) && video.paused;
  }

  function voiceUrl() {
    const port = Number(window.voiceWebSoketServerConfig?.voice?.port);
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${location.hostname}:${port}`;
  }

  function isWanted() {
    return window.voiceEnabled === true && window.voiceWebSoketServerConfig?.voice?.enabled === true;
  }

  function startOfflineVoiceControl() {
    clearTimeout(retry);
    if (running || !isWanted()) return;
    const current = { stopped: false, socket: null, stream: null, context: null };
    running = current;
    run(current)
      .catch((error) => {
        console.warn('Spracherkennung:', error);
        if (!current.stopped) showState('error');
      })
      .finally(() => {
        release(current);
        if (running === current) running = null;
        if (!current.stopped) retry = setTimeout(startOfflineVoiceControl, RETRY_AFTER_MS);
      });
  }

  async function run(current) {
    current.socket = await openSocket();
    if (current.stopped) return;
    current.socket.addEventListener('message', (event) => carryOut(event.data));
    const closed = new Promise((resolve) => current.socket.addEventListener('close', resolve));
    await streamMicrophone(current);
    if (current.stopped) return;
    showState('active');
    const event = await closed;
    if (!current.stopped) throw new Error(`Verbindung zum Sprachserver beendet (${event.code}).`);
  }

  function openSocket() {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(voiceUrl());
      socket.binaryType = 'arraybuffer';
      socket.addEventListener('open', () => resolve(socket), { once: true });
      socket.addEventListener('error', () => reject(new Error('Der Sprachserver ist nicht erreichbar.')), {
        once: true,
      });
    });
  }

  async function streamMicrophone(current) {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error('Kein Mikrofonzugriff in diesem Browser.');
    const deviceId = window.selectedMicrophoneDeviceId;
    current.stream = await navigator.mediaDevices.getUserMedia({
      audio: { deviceId: deviceId ? { exact: deviceId } : undefined, channelCount: 1 },
    });
    if (current.stopped) return;
    // The browser resamples the microphone to the context's rate.
    current.context = new AudioContext({ sampleRate: SAMPLE_RATE });
    const module = URL.createObjectURL(new Blob([PCM_WORKLET], { type: 'text/javascript' }));
    try {
      await current.context.audioWorklet.addModule(module);
    } finally {
      URL.revokeObjectURL(module);
    }
    if (current.stopped) return;
    const sender = new AudioWorkletNode(current.context, 'pcm-sender', { channelCount: 1 });
    sender.port.onmessage = (event) => {
      if (current.socket.readyState === WebSocket.OPEN) current.socket.send(event.data);
    };
    current.context.createMediaStreamSource(current.stream).connect(sender);
  }

  function carryOut(data) {
    if (typeof data !== 'string') return;
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message?.type === 'command') COMMANDS[message.command]?.();
  }

  function release(current) {
    current.stream?.getTracks().forEach((track) => track.stop());
    current.context?.close().catch(() => {});
    current.socket?.close();
  }

  function stopOfflineVoiceControl() {
    clearTimeout(retry);
    if (running) {
      running.stopped = true;
      release(running);
      running = null;
    }
    showState('idle');
  }

  async function restartOfflineVoiceControl() {
    const wasRunning = Boolean(running);
    stopOfflineVoiceControl();
    if (wasRunning) startOfflineVoiceControl();
  }

  function toggleVoiceControl() {
    return running ? stopOfflineVoiceControl() : startOfflineVoiceControl();
  }

  window.addEventListener('orvanis:voice-settings-changed', (event) => {
    if (!event.detail?.voiceEnabled) stopOfflineVoiceControl();
  });
  window.addEventListener('tavrinox:page-displaced', stopOfflineVoiceControl);
  Object.assign(window, {
    startOfflineVoiceControl,
    stopOfflineVoiceControl,
    restartOfflineVoiceControl,
    toggleVoiceControl,
  });
})();
