from contextlib import ExitStack

import pytest

from tests.support.browser import Browser
from tests.support.devtools import DevToolsBrowser


@pytest.fixture
def make_browser(tmp_path_factory):
    """Starts browsers, with the arguments of `Browser`. An error in a browser's console fails the test."""
    with ExitStack() as stack:

        def make(program, **options):
            browser = stack.enter_context(Browser(program, tmp_path_factory.mktemp("browser"), **options))
            stack.callback(browser.check_console)
            return browser

        yield make


@pytest.fixture
def make_devtools_browser(tmp_path_factory):
    """Starts browsers driven over their own protocol, with the arguments of `DevToolsBrowser`, for what a WebDriver
    hides. An error in a browser's console fails the test."""
    with ExitStack() as stack:

        def make(program, **options):
            browser = stack.enter_context(DevToolsBrowser(program, tmp_path_factory.mktemp("browser"), **options))
            stack.callback(browser.check_console)
            return browser

        yield make
