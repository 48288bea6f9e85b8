"""What the page of another site can make the browser do with this server: log it in, log it out, frame it."""

import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tests.support.program import ADMIN_PASSWORD, free_port


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


@pytest.fixture
def other_site(tmp_path):
    """Serves the pages written into its folder as http://localhost:<port>/, another site than 127.0.0.1."""
    folder = tmp_path / "other-site"
    folder.mkdir()
    server = ThreadingHTTPServer(("127.0.0.1", free_port()), partial(QuietHandler, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def page(name, body):
        (folder / name).write_text(f'<!doctype html><html><head><link rel="icon" href="data:,"></head><body>{body}</body></html>')
        return f"http://localhost:{server.server_address[1]}/{name}"

    yield page
    server.shutdown()
    thread.join()
    server.server_close()


def is_logged_in(browser):
    browser.open("/")
    browser.wait(lambda: browser.run("return document.readyState === 'complete'"))
    return browser.run("return location.pathname") == "/"


def test_another_sites_login_form_does_not_log_the_browser_in(make_program, make_browser, other_site):
    program = make_program()
    browser = make_browser(program)
    browser.expect_error("403", "favicon.ico")
    form = other_site("login.html", f"""
        <form method="post" action="{program.url}/login">
          <input name="username" value="admin"><input name="password" value="{ADMIN_PASSWORD}">
        </form>
        <script>document.forms[0].submit()</script>""")
    browser.driver.get(form)
    browser.wait(lambda: browser.run("return location.href").startswith(program.url), "the posted form")
    assert not is_logged_in(browser)
    # The server's own form still logs in.
    browser.login()
    assert is_logged_in(browser)


def test_another_sites_link_does_not_log_the_user_out(make_program, make_browser, other_site):
    program = make_program()
    browser = make_browser(program).login()
    browser.expect_error("403", "favicon.ico")
    link = other_site("logout.html", f'<a id="out" href="{program.url}/logout">weiter</a>')
    browser.driver.get(link)
    browser.click("#out")
    browser.wait(lambda: browser.run("return location.href").startswith(program.url), "the followed link")
    assert is_logged_in(browser)
    # The server's own logout still works.
    browser.open("/logout")
    assert not is_logged_in(browser)


@pytest.mark.parametrize("path", ["/login", "/", "/admin/settings", "/static/images/na.png", "/gibt-es-nicht"])
def test_no_other_site_shows_a_page_in_a_frame(make_program, make_browser, other_site, path):
    program = make_program()
    browser = make_browser(program).login()
    browser.expect_error("Refused to display", "frame-ancestors")
    framing = other_site("frame.html", f"""
        <iframe id="own" src="own.html"></iframe><iframe id="theirs" src="{program.url}{path}"></iframe>""")
    other_site("own.html", '<p id="shown">eigene Seite</p>')
    browser.driver.get(framing)
    browser.wait(lambda: browser.run("return document.readyState === 'complete'"))

    def frame_document(frame_id):
        """The URL of the document that the frame shows; a refused one shows the browser's error page."""
        browser.driver.switch_to.frame(browser.find(f"#{frame_id}"))
        try:
            return browser.wait(lambda: browser.run("return document.readyState === 'complete' && location.href"))
        finally:
            browser.driver.switch_to.default_content()

    assert frame_document("own").endswith("/own.html")
    assert frame_document("theirs").startswith("chrome-error://")
