"""Headless Chromium driven over its own DevTools protocol, for what a WebDriver hides: ChromeDriver accepts the
prompt that a page asks for before it is left, at once, so whether a page asks and what stays when the user answers
"stay" can only be seen this way."""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import time
import urllib.request
from pathlib import Path

import websockets

from .browser import CHROMIUM_FLAGS
from .program import ADMIN_PASSWORD, wait_until


class ScriptFailed(Exception):
    """A command or script that the page could not run, as while one page gives way to the next."""


class DevToolsBrowser:
    """One page of a browser of its own. Selectors are CSS. What waits, waits for the page's own events."""

    def __init__(self, program, folder, *, size=(1440, 900), touch=False, timeout=90):
        self.program = program
        self.timeout = timeout
        self._events = []
        self._console_errors = []
        self._next_id = 0
        self._loop = asyncio.new_event_loop()
        profile = Path(folder) / "profile"
        as_root = ["--no-sandbox"] if os.geteuid() == 0 else []
        self._process = subprocess.Popen(
            [shutil.which("chromium"), *CHROMIUM_FLAGS, *as_root, f"--user-data-dir={profile}",
             "--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port_file = profile / "DevToolsActivePort"
            port = wait_until(lambda: port_file.exists() and port_file.read_text().split()[:1], "the DevTools port")[0]
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
            address = next(target["webSocketDebuggerUrl"] for target in targets if target["type"] == "page")
            self._socket = self._loop.run_until_complete(self._connect(address))
            for domain in ("Page", "Runtime", "Log"):
                self.call(f"{domain}.enable")
            metrics = {"width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": touch}
            self.call("Emulation.setDeviceMetricsOverride", **metrics)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if hasattr(self, "_socket"):
            self._loop.run_until_complete(self._socket.close())
        self._process.terminate()
        self._process.wait()
        self._loop.close()

    # The protocol

    @staticmethod
    async def _connect(address):
        # Made inside the loop, which the client takes as its own.
        return await websockets.connect(address, max_size=None)

    def send(self, method, **params):
        """Sends a command without waiting for its answer, and returns its number."""
        self._next_id += 1
        self._loop.run_until_complete(
            self._socket.send(json.dumps({"id": self._next_id, "method": method, "params": params})))
        return self._next_id

    def call(self, method, **params):
        """Sends a command and returns its result; the events that arrive meanwhile are kept."""
        number = self.send(method, **params)
        while True:
            message = self._receive(self.timeout)
            assert message is not None, f"no answer to {method}"
            if message.get("id") == number:
                if "error" in message:
                    raise ScriptFailed(f"{method}: {message['error']}")
                return message["result"]

    def _receive(self, timeout):
        """The next message, or None after `timeout` seconds without one. Events are also kept."""
        try:
            text = self._loop.run_until_complete(asyncio.wait_for(self._socket.recv(), timeout))
        except asyncio.TimeoutError:
            return None
        message = json.loads(text)
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            self._console_errors.append(params["exceptionDetails"].get("text", ""))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self._console_errors.append(params["entry"]["text"])
        elif method == "Runtime.consoleAPICalled" and params["type"] == "error":
            self._console_errors.append(" ".join(str(each.get("value", "")) for each in params["args"]))
        elif method:
            self._events.append(message)
        return message

    def wait_for_event(self, matches, what):
        """Returns the first event, kept or new, for which `matches(method, params)` is true, and forgets it and
        those before it."""
        deadline = time.monotonic() + self.timeout
        while True:
            for index, event in enumerate(self._events):
                if matches(event["method"], event.get("params", {})):
                    del self._events[:index + 1]
                    return event
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"gave up waiting for {what}"
            self._receive(remaining)

    def check_console(self):
        """Fails on uncaught exceptions and on errors in the console, failed requests among them."""
        assert not self._console_errors, "\n".join(self._console_errors)

    # Looking

    def run(self, expression):
        """The value of a JavaScript expression in the page, after any promise that it gives has settled."""
        answer = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in answer:
            raise ScriptFailed(answer["exceptionDetails"])
        return answer["result"].get("value")

    def wait(self, expression, what):
        """Waits until the expression is true in the page, through the change from one page to the next."""

        def attempt():
            self.check_console()
            try:
                return self.run(expression)
            except ScriptFailed:
                return None

        return wait_until(attempt, what, self.timeout)

    def value(self, selector):
        return self.run(f"document.querySelector({json.dumps(selector)}).value")

    def screenshot(self, path):
        Path(path).write_bytes(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))

    # Acting, with the input events of a user

    def open(self, path):
        self.call("Page.navigate", url=self.program.url + path)
        self.wait_for_page(path)

    def wait_for_page(self, path):
        self.wait(f"document.readyState === 'complete' && location.pathname === {json.dumps(path)}", path)

    def click(self, selector, *, answered=True):
        """Clicks the middle of the element once it is shown. Unless `answered`, returns without waiting for the
        browser to take the click, which it does only once a prompt that the click opens is closed."""
        found = json.dumps(selector)
        box = self.wait(
            f"""(() => {{
                const element = document.querySelector({found});
                if (!element || !element.checkVisibility()) return null;
                element.scrollIntoView({{block: 'center'}});
                const box = element.getBoundingClientRect();
                return box.width && box.height ? [box.x + box.width / 2, box.y + box.height / 2] : null;
            }})()""", selector)
        mouse = {"x": box[0], "y": box[1], "button": "left", "clickCount": 1}
        self.call("Input.dispatchMouseEvent", type="mousePressed", **mouse)
        (self.call if answered else self.send)("Input.dispatchMouseEvent", type="mouseReleased", **mouse)

    def type(self, selector, text):
        """Replaces the text of a field as typing does."""
        self.click(selector)
        self.run(f"document.querySelector({json.dumps(selector)}).select()")
        self.call("Input.insertText", text=text)

    def login(self, username="admin", password=ADMIN_PASSWORD):
        """Logs in, accepts the medical notice, and ends on the start page."""
        self.open("/login")
        self.type("#username", username)
        self.type("#password", password)
        self.click("button[type=submit]")
        self.wait_for_page("/")
        self.click("#medical-notice-checkbox")
        self.click("#medical-notice-accept-btn")
        return self

    def leave_by(self, selector, *, stay):
        """Clicks a link away from the page. Returns whether the browser asked before it left; when it asked, the
        answer is to stay if `stay`, else to leave. Returns once the browser stays or the next page has loaded."""
        # What the page before sent is in by the time the page answers, and is forgotten.
        self.run("true")
        self._events.clear()
        self.click(selector, answered=False)
        event = self.wait_for_event(
            lambda method, params: method == "Page.javascriptDialogOpening" or is_next_page(method, params),
            "the prompt or the next page")
        asked = event["method"] == "Page.javascriptDialogOpening"
        if asked:
            assert event["params"]["type"] == "beforeunload", event
            self.call("Page.handleJavaScriptDialog", accept=not stay)
            if stay:
                return True
            self.wait_for_event(is_next_page, "the next page")
        self.wait_for_event(lambda method, _: method == "Page.loadEventFired", "the next page to load")
        return asked


def is_next_page(method, params):
    """Whether an event says that the tab shows another page."""
    return method == "Page.frameNavigated" and "parentId" not in params["frame"]
