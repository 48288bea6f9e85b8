"""Log in, find a patient, select them: the pages as a browser shows them."""

import pytest

from tests.system.test_patients import NASTY, archive  # noqa: F401 (a fixture)


@pytest.fixture
def browser(make_program, make_browser, archive):  # noqa: F811
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    return make_browser(program).login()


def test_a_patient_is_found_and_selected_with_the_name_as_plain_text(browser):
    browser.open("/patient/")
    browser.search("O'Neil")
    # The live search may draw the rows again at any moment, so each look at them starts afresh.
    def first_cells():
        rows = browser.find_all("#patientTableBody tr", NASTY.first_name)
        return rows and [cell.text for cell in rows[0].find_elements("css selector", "td")][:2]

    assert browser.wait(first_cells, "the patient's row") == [NASTY.last_name, NASTY.first_name]
    assert browser.find_all("#patientTableBody img") == []

    browser.click("#patientTableBody tr", NASTY.first_name)
    assert browser.find("#det-nachname", NASTY.last_name).text == NASTY.last_name
    browser.click("button", "Anmelden und Lichtisch")
    browser.wait_for_page("/untersuchung/")
    assert browser.find("#global-patient-badge strong").text == f"{NASTY.last_name}, {NASTY.first_name}"
    assert browser.run("return document.title") == f"{NASTY.last_name}, {NASTY.first_name} - Tavrinox 4 Web"

    browser.open("/")
    assert browser.find(".recent-patient strong").text == f"{NASTY.last_name}, {NASTY.first_name}"
    browser.click("#patient-logout-button")
    browser.wait(lambda: not browser.find_all("#global-patient-badge"), "the patient to be released")
