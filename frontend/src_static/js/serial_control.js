// Watches the serial port of an intraoral camera's button or foot switch. Such devices share no
// protocol, so any incoming data counts as one press of the capture button.
(() => {
  const BAUD_RATE = 9600;
  // One press arrives as several bytes, and a held switch keeps sending.
  const QUIET_BETWEEN_PRESSES_MS = 400;

  let watch = null; // { stopped, reader, finished } while the port is being opened or read
  let lastDataAt = -Infinity;
  let wanted = false;

  const showState = (state) => window.updateSerialStatusIcon?.(state);

  // `automatic` is true when no click asked for it, so that the browser's port picker may not open.
  function startSerialControl(automatic = false) {
    if (watch || !window.serialEnabled) return;
    wanted = true;
    const current = { stopped: false, reader: null };
    watch = current;
    current.finished = watchPort(current, automatic)
      .catch((error) => console.warn('COM-Port-Steuerung:', error))
      .finally(() => {
        watch = null;
        showState(current.stopped ? 'idle' : 'error');
      });
  }

  async function stopSerialControl() {
    wanted = false;
    if (!watch) return showState('idle');
    const { reader, finished } = watch;
    watch.stopped = true;
    await reader?.cancel().catch(() => {});
    await finished;
  }

  function toggleSerialControl() {
    return watch ? stopSerialControl() : startSerialControl();
  }

  async function findPort(automatic) {
    if (!navigator.serial) throw new Error('Web Serial API wird von diesem Browser nicht unterstützt.');
    const chosen = window.selectedSerialPortInfo;
    const isChosen = (port) => {
      const { usbVendorId = null, usbProductId = null } = port.getInfo();
      return usbVendorId === chosen?.usbVendorId && usbProductId === chosen?.usbProductId;
    };
    const port = (await navigator.serial.getPorts()).find(isChosen);
    if (!port && automatic) throw new Error('Der ausgewählte COM-Port ist nicht angeschlossen.');
    return port ?? navigator.serial.requestPort();
  }

  async function watchPort(current, automatic) {
    const port = await findPort(automatic);
    await port.open({ baudRate: BAUD_RATE });
    try {
      current.reader = port.readable.getReader();
      if (current.stopped) return;
      showState('active');
      while (!(await current.reader.read()).done) dataArrived();
    } finally {
      current.reader?.releaseLock();
      await port.close();
    }
  }

  function dataArrived() {
    const now = performance.now();
    if (now - lastDataAt > QUIET_BETWEEN_PRESSES_MS) window.captureCameraImage?.();
    lastDataAt = now;
  }

  navigator.serial?.addEventListener('connect', () => wanted && startSerialControl(true));
  window.addEventListener('tavrinox:page-displaced', stopSerialControl);
  Object.assign(window, { startSerialControl, stopSerialControl, toggleSerialControl });
})();
