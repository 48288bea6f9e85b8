"""Two tabs of one browser share the selected patient: a page that was made for another patient than the one
selected since stores, exports and shows nothing, and no page of a patient comes back by "Back"."""

from datetime import date, datetime

import numpy
import pytest
from selenium.common.exceptions import NoAlertPresentException, UnexpectedAlertPresentException

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.browser.test_exchange_pages import take_all
from tests.support.program import wait_until

SHOWN = Person("Krüger", "Anna", date(1968, 4, 5), "K-90")
SELECTED_SINCE = Person("Brandt", "Otto", date(1950, 7, 8), "K-91")
RADIOGRAPH = numpy.arange(64 * 40, dtype=numpy.uint16).reshape(40, 64) * 23 + 500
CHANGED = "Der ausgewählte Patient wurde inzwischen gewechselt. Bitte laden Sie die Seite neu."


@pytest.fixture
def archive(tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    for number, person in enumerate((SHOWN, SELECTED_SINCE)):
        patient = archive.add_patient(person)
        archive.add_recording(patient, f"bild{number}.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                              radiographs.preview(RADIOGRAPH), taken=datetime(2025, 3, 4 + number, 10, 0))
    archive.database.close()
    return archive


class Tabs:
    """The first tab shows pages; the second selects patients with a fetch, as the practice software's sign-on
    or a patient search in another tab does, without opening a page of its own."""

    def __init__(self, browser):
        self.browser = browser
        self.driver = browser.driver
        self.page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        browser.open("/static/images/na.png")
        self.other = self.driver.current_window_handle
        self.driver.switch_to.window(self.page)

    def select_elsewhere(self, person):
        self.driver.switch_to.window(self.other)
        self.browser.select_patient(person.last_name)
        self.driver.switch_to.window(self.page)

    def badge(self):
        return self.browser.find("#global-patient-badge strong").text


@pytest.fixture
def tabs(make_program, make_browser, archive):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient(SHOWN.last_name)
    browser.expect_error("409", "/favicon.ico")
    return Tabs(browser)


def test_the_acquisition_page_of_a_patient_no_longer_selected_files_nothing(tabs, archive, tmp_path):
    browser = tabs.browser
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    picture = tmp_path / "kamera.png"
    picture.write_bytes(radiographs.encode(RADIOGRAPH, "PNG"))
    browser.driver.find_element("css selector", "#file-input").send_keys(str(picture))
    browser.wait(lambda: browser.find("#file-count-badge").text == "1", "the medium")

    tabs.select_elsewhere(SELECTED_SINCE)
    browser.click("#start-import-btn")
    browser.click("#modal-footer-btns .btn-primary")
    told_and_reloaded(tabs)
    assert not any(archive.import_folder.rglob("*.dcm"))


def test_the_export_page_of_a_patient_no_longer_selected_exports_nothing(tabs):
    browser = tabs.browser
    browser.open("/ausgabe/")
    take_all(browser)
    browser.run("document.querySelector('[data-zip-mode=plain]').click()")

    tabs.select_elsewhere(SELECTED_SINCE)
    browser.click("#final-export-btn")
    told_and_reloaded(tabs)
    assert not list(browser.downloads.iterdir())
    cards = browser.wait(lambda: browser.find_all("#source-list .export-card"), "the new patient's images")
    assert [card.get_attribute("title").split(" | ")[0] for card in cards] == ["Zahnfilm"]


def _alert(browser):
    try:
        return browser.driver.switch_to.alert
    except NoAlertPresentException:
        return None


def told_and_reloaded(tabs):
    """Every page tells of the change once, and then shows the patient who is selected now."""
    alert = wait_until(lambda: _alert(tabs.browser), "the message")
    assert alert.text == CHANGED
    alert.accept()
    tabs.browser.wait(lambda: tabs.badge() == f"{SELECTED_SINCE.last_name}, {SELECTED_SINCE.first_name}", "the reload")


def test_an_examination_page_reloads_instead_of_showing_the_next_patients_recordings(tabs):
    browser = tabs.browser
    browser.open("/untersuchung/")
    assert tabs.badge() == f"{SHOWN.last_name}, {SHOWN.first_name}"
    tabs.select_elsewhere(SELECTED_SINCE)
    browser.run("window.stalePageMark = true;"
                "const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                "setTimeout(() => fetchActivePatientRecordings().catch(() => {}));")
    told_and_reloaded(tabs)
    browser.wait(lambda: browser.run("return window.stalePageMark === undefined && document.readyState === 'complete'"),
                 "the reload")


def test_back_brings_no_earlier_patient_and_nothing_after_the_logout(tabs):
    browser = tabs.browser
    browser.open("/untersuchung/")
    browser.open("/aufnahme/")
    # The page asks for the archives to write to once it has loaded; asked after the change, it would rightly tell of
    # it and reload before the step back.
    browser.wait(lambda: browser.find("#write-target-label").text != "...", "the archives to write to")
    tabs.select_elsewhere(SELECTED_SINCE)
    browser.driver.back()
    browser.wait_for_page("/untersuchung/")
    assert tabs.badge() == f"{SELECTED_SINCE.last_name}, {SELECTED_SINCE.first_name}"
    assert SHOWN.last_name not in browser.driver.page_source

    browser.open("/logout")
    browser.wait_for_page("/login")
    browser.driver.back()
    browser.wait_for_page("/login")
    assert SELECTED_SINCE.last_name not in browser.driver.page_source


STRANGER = Person("Fremd", "Otto", date(1950, 7, 8), "K-92")
ARCHIVES_CHANGED = "Die Archiveinstellungen wurden geändert. Bitte suchen Sie den Patienten erneut."


@pytest.fixture
def repointed(make_program, archive, tmp_path):
    """The program, and the save that re-points its archive to another one, which holds someone else as patient 1,
    under the same references."""
    other = OrvanisArchive(tmp_path / "other")
    other.add_recording(other.add_patient(STRANGER), "bild0.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                        radiographs.preview(RADIOGRAPH), taken=datetime(2025, 3, 4, 10, 0))
    other.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})

    def save():
        saved = program.login().post("/admin/api/data_sources/save", json={"orvanis": other.settings()})
        assert saved.json()["success"] is True

    return program, save


def without_alert(browser, condition):
    """The condition, failing on any alert that the page shows meanwhile."""
    try:
        assert _alert(browser) is None, f"the page alerted {_alert(browser).text!r}"
        return condition()
    except UnexpectedAlertPresentException as shown:
        raise AssertionError(f"the page alerted {shown.alert_text!r}") from None


def told_until_closed(browser):
    """The message of the save is the only one, and stays, also while a later message comes and goes, until it is
    closed."""
    shown = browser.wait(lambda: without_alert(browser, lambda: browser.find_all(".flash-msg")), "the message")
    assert [(message.get_attribute("class"), message.text.rstrip("×").strip()) for message in shown] == \
        [("flash-msg flash-alert", ARCHIVES_CHANGED)]
    browser.run("const {flash} = await import('/static/js/shared/feedback.js'); flash('Vorübergehend', 'success');")
    browser.find(".flash-success", "Vorübergehend")
    browser.wait(lambda: not browser.find_all(".flash-success"), "the later message to fade")
    assert browser.find(".flash-alert").value_of_css_property("opacity") == "1"
    browser.click(".flash-alert .close-mark")
    browser.wait(lambda: not browser.find_all(".flash-msg"), "the message to close")


# The acquisition page has shown no thumbnail yet, which a browser would otherwise take from the page's memory.
@pytest.mark.parametrize("page, request_of_page", [("/untersuchung/", "recordings"), ("/aufnahme/", "thumbnail")])
def test_a_page_from_before_a_save_that_repoints_its_archive_leads_to_the_search_with_one_lasting_message(
        make_browser, repointed, page, request_of_page):
    program, save = repointed
    browser = make_browser(program).login().select_patient(SHOWN.last_name)
    browser.expect_error("409")
    browser.open(page)
    assert browser.run("const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                       "window.heldRecording = (await fetchActivePatientRecordings())[0];"
                       "return window.heldRecording.path.endsWith('Preview\\\\bild0.jpg');")

    save()
    asks = {"recordings": "const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                          "fetchActivePatientRecordings().catch(() => {});",
            "thumbnail": "const {thumbnail} = await import('/static/js/shared/recording_card.js');"
                         "const image = thumbnail(window.heldRecording); image.loading = 'eager';"
                         "document.body.prepend(image);"}
    browser.run("window.stalePageMark = true;" + asks[request_of_page])
    browser.wait(lambda: without_alert(browser, lambda: browser.run(
        "return window.stalePageMark === undefined && document.readyState === 'complete' && location.pathname"))
        == "/patient/", "the search")
    told_until_closed(browser)


@pytest.mark.parametrize("action", ["select the row", "open the selected row"])
def test_a_search_row_from_before_such_a_save_opens_nobody_and_says_why(make_browser, repointed, action):
    program, save = repointed
    browser = make_browser(program).login()
    browser.expect_error("409")
    browser.open("/patient/")
    browser.search(SHOWN.last_name)
    if action == "open the selected row":
        browser.click("#patientTableBody tr", SHOWN.last_name)
        browser.find(".patient-actions .btn-primary:enabled")
    save()
    browser.click(*(("#patientTableBody tr", SHOWN.last_name) if action == "select the row"
                    else (".patient-actions .btn-primary",)))
    told_until_closed(browser)
    # The list was searched anew, in the archive as it is now.
    browser.wait(lambda: browser.find("#patient-list-empty").is_displayed(), "the new search")
    assert not browser.find_all("#patientTableBody tr")
    assert browser.run("return location.pathname") == "/patient/"
    browser.search(STRANGER.last_name)
    assert browser.texts("#patientTableBody td")[:2] == [STRANGER.last_name, STRANGER.first_name]


def test_a_recent_entry_from_before_such_a_save_says_why_and_leaves_the_list(make_browser, repointed):
    program, save = repointed
    browser = make_browser(program).login()
    browser.open("/patient/")
    browser.search(SHOWN.last_name)
    browser.click("#patientTableBody tr", SHOWN.last_name)
    browser.click(".patient-actions .btn-primary")
    browser.wait_for_page("/untersuchung/")
    browser.open("/")
    save()
    browser.click(".recent-patient", SHOWN.last_name)
    browser.wait_for_page("/patient/")
    told_until_closed(browser)
    browser.open("/")
    browser.find(".recent-card .empty-state")
    assert not browser.find_all(".recent-patient")
