"""Headless Chromium that drives the program as a user does."""

import io
import json
import os
import shutil
from pathlib import Path

import numpy
from PIL import Image
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver import ActionChains
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from .program import ADMIN_PASSWORD, free_port, wait_until

CHROMIUM_FLAGS = [
    "--headless",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--disable-quic",
    "--no-first-run",
    "--no-proxy-server",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
    "--ignore-certificate-errors",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    "--lang=de-DE",
]


class Browser:
    """Selectors are CSS. Whatever looks for an element waits until it is displayed.

    The browser has a fake camera and microphone, and saves downloads in `downloads`.
    """

    def __init__(self, program, folder, *, size=(1440, 900), pixel_ratio=1, touch=False, flags=()):
        self.program = program
        self.downloads = Path(folder) / "downloads"
        self.downloads.mkdir(parents=True)
        self._expected_errors = []

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        as_root = ["--no-sandbox"] if os.geteuid() == 0 else []
        for flag in [*CHROMIUM_FLAGS, *as_root, f"--user-data-dir={folder}/profile", *flags]:
            options.add_argument(flag)
        options.add_experimental_option(
            "prefs", {"download.default_directory": str(self.downloads), "credentials_enable_service": False,
                      "profile.default_content_setting_values.automatic_downloads": 1}
        )
        options.set_capability("goog:loggingPrefs", {"browser": "SEVERE"})
        # The driver's own choice of port is one that the system gave and took back, which any outgoing connection
        # may take before the driver listens on it; it then ends at once.
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver"), port=free_port()), options=options)
        self.resize(*size, pixel_ratio=pixel_ratio, touch=touch)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.driver.quit()

    # Errors

    def expect_error(self, *fragments):
        """Lets console errors pass that contain one of the fragments, for tests that provoke them."""
        self._expected_errors += fragments

    def check_console(self):
        """Fails on console errors, uncaught exceptions and failed requests, 404 among them."""
        messages = [entry["message"] for entry in self.driver.get_log("browser")]
        errors = [text for text in messages if not any(fragment in text for fragment in self._expected_errors)]
        assert not errors, "\n".join(errors)

    # Getting somewhere

    def resize(self, width, height, *, pixel_ratio=1, touch=False):
        metrics = {"width": width, "height": height, "deviceScaleFactor": pixel_ratio, "mobile": touch}
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": touch, "maxTouchPoints": 2})

    def open(self, path):
        self.driver.get(self.program.url + path)

    def wait_for_page(self, path):
        self.wait(lambda: self.run("return document.readyState === 'complete' && location.pathname") == path, path)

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

    def select_patient(self, search):
        """Makes the first patient found the active one, without leaving the page."""
        self.run(
            """const headers = {'X-Requested-With': 'XMLHttpRequest', 'Content-Type': 'application/json'};
               const [patient] = await (await fetch('/patient/?q=' + encodeURIComponent(arguments[0]), {headers})).json();
               await fetch('/patient/api/set_active_patient', {method: 'POST', headers, body: JSON.stringify({...patient})});""",
            search,
        )
        return self

    def set_device_settings(self, **settings):
        """Replaces what the settings dialog stores. Takes effect with the next page."""
        self.run("localStorage.setItem('orvanis_device_settings', arguments[0])", json.dumps(settings))

    # Looking

    def run(self, script, *arguments):
        """Runs the body of an async function in the page."""
        return self.driver.execute_script(f"return (async function () {{ {script} }}).apply(null, arguments)", *arguments)

    def wait(self, condition, what="the page"):
        """Returns the first true result of `condition`. A console error ends the wait at once."""

        def attempt():
            self.check_console()
            try:
                return condition()
            except StaleElementReferenceException:
                return None

        return wait_until(attempt, what)

    def find_all(self, selector, text=""):
        """The displayed elements that contain the text, without waiting."""
        found = self.driver.find_elements(By.CSS_SELECTOR, selector)
        return [each for each in found if each.is_displayed() and (not text or text in each.text)]

    def find(self, selector, text=""):
        return self.wait(lambda: self.find_all(selector, text), f"{selector} {text}")[0]

    def texts(self, selector):
        return [each.text for each in self.find_all(selector)]

    def pixels(self, element):
        """What the screen shows of an element, as rows of RGB values."""
        return numpy.asarray(Image.open(io.BytesIO(element.screenshot_as_png)).convert("RGB"), int)

    def download(self, pattern):
        """Waits for a finished download, and returns its path."""
        return self.wait(lambda: [file for file in self.downloads.glob(pattern) if file.stat().st_size], pattern)[0]

    # Acting

    def click(self, selector, text=""):
        self.wait(lambda: self.find(selector, text).click() or True)

    def type(self, selector, text):
        field = self.find(selector)
        field.clear()
        field.send_keys(text)

    def search(self, text):
        """Types into the patient search and waits for its answer: the rows of the list that it replaces, dimmed
        meanwhile, take no click."""
        self.type("#patientSearchInput", text)
        self.wait(lambda: self.run("return getComputedStyle(arguments[0]).opacity === '1'", self.find("#patientTableBody")),
                  "the answer of the search")

    def set_value(self, selector, value):
        """Moves a slider or chooses an option."""
        self.run(
            """const [control, value] = arguments;
               control.value = value;
               for (const type of ['input', 'change']) control.dispatchEvent(new Event(type, {bubbles: true}));""",
            self.find(selector),
            value,
        )

    def mouse(self):
        return ActionChains(self.driver, duration=50)

    def press(self, *keys):
        """Presses keys on whatever has the focus."""
        ActionChains(self.driver).send_keys(*keys).perform()

    def focused(self, selector):
        """Whether the element that has the focus matches the selector."""
        return self.run("return document.activeElement.matches(arguments[0])", selector)

    def tab_to(self, selector, *, backwards=False, limit=80):
        """Presses Tab (or Shift+Tab) until the focus is on a displayed element that matches the selector, and
        returns it. Fails unless the element shows that it has the focus."""
        key = (Keys.SHIFT, Keys.TAB) if backwards else (Keys.TAB,)
        for _ in range(limit):
            self.press(*key)
            if self.focused(selector):
                element = self.run("return document.activeElement")
                assert element.is_displayed(), f"{selector} has the focus but is not shown"
                assert self.run("const style = getComputedStyle(arguments[0]); return style.outlineStyle !== 'none' "
                                "&& parseFloat(style.outlineWidth) > 0", element), f"{selector} shows no focus"
                return element
        raise AssertionError(f"Tab never reached {selector}")

    def touch(self, *steps):
        """A gesture. Each step lists the (x, y) of every finger on the page."""
        for index, fingers in enumerate([*steps, []]):
            kind = "touchStart" if index == 0 else "touchMove" if fingers else "touchEnd"
            points = [{"x": x, "y": y, "id": number} for number, (x, y) in enumerate(fingers)]
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})
