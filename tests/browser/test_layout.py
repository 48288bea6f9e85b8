"""What every page of a logged-in user does in the browser: theme, settings dialog, and one live page per browser."""

import pytest


@pytest.fixture(scope="module")
def program(make_shared_program):
    return make_shared_program()


def test_the_chosen_theme_holds_on_every_page_and_the_newest_page_wins(make_browser, program):
    browser = make_browser(program).login()
    browser.run("openModal('settings-modal')")
    browser.set_value("#theme-select", "mirelda")
    browser.run("closeAllModals()")
    browser.open("/about/licenses")
    browser.open("/")
    assert browser.run("return document.documentElement.dataset.theme") == "mirelda"
    background = browser.run("return getComputedStyle(document.body).backgroundColor")
    assert background == "rgb(242, 238, 234)"

    first = browser.driver.current_window_handle
    browser.driver.switch_to.new_window("tab")
    browser.open("/")
    browser.driver.switch_to.window(first)
    assert browser.find("h1", "Sitzung verschoben")
    browser.click("button", "Diesen Tab reaktivieren")
    assert browser.find(".start-wrapper")
