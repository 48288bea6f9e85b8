from contextlib import ExitStack

import pytest

from tests.support.browser import Browser


@pytest.fixture
def make_browser(tmp_path_factory):
    """Starts browsers, with the arguments of `Browser`. An error in a browser's console fails the test."""
    with ExitStack() as stack:

        def make(program, **options):
            browser = stack.enter_context(Browser(program, tmp_path_factory.mktemp("browser"), **options))
            stack.callback(browser.check_console)
            return browser

        yield make
