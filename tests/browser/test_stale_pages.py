"""Two tabs of one browser share the selected patient: a page that was made for another patient than the one
selected since stores, exports and shows nothing, and no page of a patient comes back by "Back"."""

from datetime import date, datetime

import numpy
import pytest
from selenium.common.exceptions import NoAlertPresentException, UnexpectedAlertPresentException

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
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
    browser.click("#export-take-all-btn")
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


# The acquisition page has shown no thumbnail yet, which a browser would otherwise take from the page's memory.
@pytest.mark.parametrize("page, request_of_page", [("/untersuchung/", "recordings"), ("/aufnahme/", "thumbnail")])
def test_a_page_from_before_a_save_that_repoints_its_archive_leads_to_the_search(make_program, make_browser, archive,
                                                                                tmp_path, page, request_of_page):
    # The other archive holds someone else as patient 1, under the same references.
    other = OrvanisArchive(tmp_path / "other")
    other.add_recording(other.add_patient(STRANGER), "bild0.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                        radiographs.preview(RADIOGRAPH), taken=datetime(2025, 3, 4, 10, 0))
    other.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient(SHOWN.last_name)
    browser.expect_error("409")
    browser.open(page)
    assert browser.run("const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                       "window.heldRecording = (await fetchActivePatientRecordings())[0];"
                       "return window.heldRecording.path.endsWith('Preview\\\\bild0.jpg');")

    saved = program.login().post("/admin/api/data_sources/save", json={"orvanis": other.settings()})
    assert saved.json()["success"] is True
    asks = {"recordings": "const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                          "fetchActivePatientRecordings().catch(() => {});",
            "thumbnail": "const {thumbnail} = await import('/static/js/shared/recording_card.js');"
                         "const image = thumbnail(window.heldRecording); image.loading = 'eager';"
                         "document.body.prepend(image);"}
    browser.run("window.stalePageMark = true;" + asks[request_of_page])

    def at_the_search():
        # A page may say why it reloads before it does.
        if alert := _alert(browser):
            assert alert.text == CHANGED
            alert.accept()
            return False
        try:
            return browser.run("return window.stalePageMark === undefined && document.readyState === 'complete'"
                               " && location.pathname") == "/patient/"
        except UnexpectedAlertPresentException as shown:
            # It came between the look for it and the question; the driver has closed it.
            assert shown.alert_text == CHANGED
            return False

    wait_until(at_the_search, "the search")
    assert "Die Archiveinstellungen wurden geändert. Bitte suchen Sie den Patienten erneut." in \
        browser.find(".flash-msg").text
