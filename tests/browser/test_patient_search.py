"""The patient search in a browser, typed at a user's speed: a key or a click never acts on a row that the search
under way is about to replace, and the details panel never shows a patient whom the list on screen lacks."""

from datetime import date, datetime

import numpy
import pytest
from selenium.webdriver.common.keys import Keys

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person

# Müller's recording is the newest, so he heads the list that the page shows before anything is typed.
PEOPLE = [Person("Müller", "Jürgen", date(1968, 3, 14), "1001"), Person("Schäfer", "Käthe", date(1951, 11, 2), "1002"),
          Person("Weiß", "Sören", date(1990, 7, 23), "1003")]
RADIOGRAPH = numpy.arange(64 * 40, dtype=numpy.uint16).reshape(40, 64) * 23 + 500

# Holds back the answers of the live search, as a busy archive does, until releaseSearch() lets them go.
HELD_SEARCH = """
const fetchNow = window.fetch;
const released = new Promise((resolve) => { window.releaseSearch = resolve; });
window.fetch = async (url, options) => {
  const answer = await fetchNow(url, options);
  if (String(url).includes('/patient/?q=')) await released;
  return answer;
};
"""


@pytest.fixture
def browser(make_program, make_browser, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    for number, person in enumerate(PEOPLE):
        patient = archive.add_patient(person)
        archive.add_recording(patient, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), radiographs.preview(RADIOGRAPH),
                              taken=datetime(2025, 3, 9 - number, 10, 0))
    archive.database.close()
    browser = make_browser(make_program(DATA_SOURCES={"orvanis": archive.settings()})).login()
    browser.open("/patient/")
    browser.wait(lambda: last_names(browser) == ["Müller", "Schäfer", "Weiß"], "the whole list")
    browser.run(HELD_SEARCH)
    return browser


def last_names(browser):
    return [row.find_element("css selector", "td").text for row in browser.find_all("#patientTableBody tr")]


def buttons_enabled(browser):
    return [button.is_enabled() for button in browser.find_all(".patient-actions button")]


def old_row(browser):
    return browser.find("#patientTableBody tr", "Müller")


def type_and_act(browser, text, act):
    """Types `text` and acts on the list while the search for it is under way, then lets its answer come."""
    browser.find("#patientSearchInput").click()
    if act == "keys":
        browser.press(text, Keys.DOWN, Keys.ENTER)
    elif act == "double click":
        browser.press(text)
        browser.mouse().double_click(old_row(browser)).perform()
    elif act == "down":
        browser.press(text, Keys.DOWN)
    else:
        browser.press(text)
        old_row(browser).click()
    browser.run("window.releaseSearch?.()")  # gone where the act left the page


@pytest.mark.parametrize("act", ["keys", "double click"])
def test_keys_and_clicks_ahead_of_the_search_open_nobody(browser, act):
    type_and_act(browser, "Schäfer", act)
    browser.wait(lambda: last_names(browser) == ["Schäfer"] or browser.run("return location.pathname") != "/patient/",
                 "the answer of the search")
    assert browser.run("return location.pathname") == "/patient/"
    assert not browser.find_all("#global-patient-badge"), "nobody was opened"
    assert browser.find("#det-nachname").text == "-" and not any(buttons_enabled(browser))


@pytest.mark.parametrize("act", ["down", "click"])
def test_a_selection_that_the_new_list_lacks_is_cleared(browser, act):
    type_and_act(browser, "Weiß", act)
    browser.wait(lambda: last_names(browser) == ["Weiß"], "the answer of the search")
    assert [browser.find(f"#{field}").text for field in ("det-nachname", "det-vorname", "det-kartei", "det-geburt")] \
        == ["-"] * 4
    assert not browser.find_all("#patientTableBody tr.selected")
    assert buttons_enabled(browser) == [False] * 3
    browser.click("button", "Anmelden und Lichtisch")
    assert browser.run("return location.pathname") == "/patient/"

    browser.click("#patientTableBody tr", "Weiß")
    assert browser.find("#det-nachname", "Weiß").text == "Weiß"
    browser.wait(lambda: buttons_enabled(browser) == [True] * 3, "the buttons")
    browser.click("button", "Anmelden und Lichtisch")
    browser.wait_for_page("/untersuchung/")
    assert browser.find("#global-patient-badge strong").text == "Weiß, Sören"


def practice_and_branch(make_program, tmp_path):
    """Müller in the practice's archive, Schäfer in the branch's, and the program that reads both."""
    archives = {}
    for key, person in (("praxis", PEOPLE[0]), ("filiale", PEOPLE[1])):
        archives[key] = OrvanisArchive(tmp_path / key)
        archives[key].add_recording(archives[key].add_patient(person), "a.tif")
        archives[key].database.close()
    return archives, make_program(DATA_SOURCES={key: archive.settings(LABEL=key.title())
                                                for key, archive in archives.items()})


def test_the_list_says_which_archive_did_not_answer(make_program, make_browser, tmp_path):
    archives, program = practice_and_branch(make_program, tmp_path)
    browser = make_browser(program).login()
    browser.open("/patient/")
    browser.wait(lambda: sorted(last_names(browser)) == ["Müller", "Schäfer"], "the whole list")
    assert browser.run("return document.getElementById('patient-list-unanswered').hidden")

    # The branch's database is gone: its patients are missing, and the page says so instead of looking complete.
    archives["filiale"].database_file.write_bytes(b"")
    browser.find("#patientSearchInput").click()
    browser.press("10")
    browser.wait(lambda: last_names(browser) == ["Müller"], "the list without the branch")
    assert browser.find("#patient-list-unanswered").text == \
        "Das Archiv „Filiale“ antwortet nicht; seine Patienten fehlen in der Liste."


def test_a_patient_whose_archive_does_not_answer_is_not_chosen_and_the_one_before_is_closed(make_program,
                                                                                              make_browser, tmp_path):
    archives, program = practice_and_branch(make_program, tmp_path)
    browser = make_browser(program).login().select_patient("Müller")
    browser.open("/patient/")
    browser.wait(lambda: sorted(last_names(browser)) == ["Müller", "Schäfer"], "the whole list")
    assert browser.find("#global-patient-badge strong").text == "Müller, Jürgen"

    # Her archive fails while her row is on screen.
    browser.expect_error("503")
    archives["filiale"].database_file.write_bytes(b"")
    browser.click("#patientTableBody tr", "Schäfer")
    browser.wait(lambda: buttons_enabled(browser) == [True] * 3, "the buttons")
    browser.click("button", "Anmelden und Lichtisch")
    browser.wait(lambda: not browser.find_all("#global-patient-badge"), "the header without Müller")
    tabs = {tab.text: tab for tab in browser.find_all(".main-nav .nav-tab")}
    assert [tabs[name].get_attribute("href") for name in ("Aufnahme", "Untersuchung", "Ausgabe")] == [None] * 3
    assert tabs["Untersuchung"].get_attribute("title") == "Bitte zuerst einen Patienten auswählen"
    assert browser.driver.current_url.endswith("/patient/")
    browser.open("/untersuchung/")
    browser.wait_for_page("/patient/")
