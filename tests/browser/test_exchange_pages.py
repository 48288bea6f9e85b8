"""Export a selection, import files and a camera picture: the acquisition and export pages in a browser, with a
mouse, by keyboard alone, and on a phone."""

import io
import json
import re
import sqlite3
import subprocess
import zipfile
from datetime import date, datetime
from urllib.parse import quote

import numpy
import pydicom
import pytest
from PIL import Image
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.keys import Keys

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.archives import RECORDINGS, archive_of_one_patient
from tests.support.mail import Mailbox, mail_settings, parse
from tests.support.program import wait_until

PATIENT = Person("Krüger", "Anna", date(1968, 4, 5), "K-90")
RADIOGRAPH = numpy.arange(64 * 40, dtype=numpy.uint16).reshape(40, 64) * 23 + 500


@pytest.fixture
def archive(tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    patient = archive.add_patient(PATIENT)
    archive.add_recording(patient, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), radiographs.preview(RADIOGRAPH),
                          taken=datetime(2025, 3, 4, 10, 0))
    archive.add_recording(patient, "b.dcm", radiographs.dicom(RADIOGRAPH, PATIENT), taken=datetime(2025, 3, 3, 9, 0))
    archive.database.close()
    return archive


@pytest.fixture
def mailbox():
    with Mailbox() as mailbox:
        yield mailbox


@pytest.fixture
def program(make_program, archive, mailbox):
    return make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox))


@pytest.fixture
def browser(make_browser, program):
    return make_browser(program).login().select_patient("Krüger")


PHONE = {"size": (390, 844), "touch": True}


@pytest.fixture(params=[{}, PHONE], ids=["desktop", "phone"])
def device(request):
    """The options of a browser on a desktop or on a phone."""
    return request.param


@pytest.fixture
def device_browser(make_browser, program, device):
    return make_browser(program, **device).login().select_patient("Krüger")


def take_all(browser):
    """Takes every recording of the patient into the export, once the page has listed them: before that, the button
    takes nothing."""
    browser.wait(lambda: browser.find_all("#source-list .export-card"), "the cards")
    browser.click("#export-take-all-btn")
    browser.wait(lambda: browser.find_all("#target-list .export-card"), "the cards taken")


def choose(browser, selector):
    """Clicks a choice of a fly-out, which is hidden unless the pointer or the focus is on its group."""
    browser.run("document.querySelector(arguments[0]).click()", selector)


def test_a_selection_is_exported_as_plain_and_as_aes_zip(browser, tmp_path):
    browser.open("/ausgabe/")
    assert len(browser.wait(lambda: browser.find_all("#source-list .export-card"), "the cards")) == 2
    assert browser.find("#final-export-btn").get_attribute("disabled") is not None
    browser.click("#source-list .export-card")
    take_all(browser)
    assert browser.find("#export-count-badge").text == "2"
    assert browser.texts("#source-list .export-empty") == ["Keine weiteren Bilder verfügbar."]

    choose(browser, "[data-image-type=png]")
    choose(browser, "[data-zip-mode=plain]")
    assert browser.find("#export-mode-hint").text == "Export: PNG als ZIP (unverschlüsselt)"
    browser.click("#final-export-btn")
    with zipfile.ZipFile(browser.download("Export_png.zip")) as archive:
        assert [name[:4] for name in archive.namelist()] == ["001_", "002_"]
        assert {Image.open(io.BytesIO(archive.read(name))).format for name in archive.namelist()} == {"PNG"}

    choose(browser, "[data-zip-mode=aes]")
    browser.click("#final-export-btn")
    password = browser.wait(lambda: browser.find("#zip-password-value").text.strip("-"), "the password")
    browser.click("#zip-password-confirm-btn")
    download = browser.download("Export_png_aes_verschluesselt.zip")
    result = subprocess.run(["7z", "t", f"-p{password}", str(download)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


def test_direct_downloads_come_one_after_another(browser):
    browser.open("/ausgabe/")
    take_all(browser)
    choose(browser, "[data-image-type=jpg]")
    choose(browser, ".export-direct")
    assert browser.find("#export-mode-hint").text == "Export: JPEG als Direktdownload"
    browser.click("#final-export-btn")
    browser.wait(lambda: len(list(browser.downloads.glob("Export_*a_tif.jpg"))) == 1, "the first download")
    second = browser.download("Export_*b_dcm.jpg")
    assert Image.open(second).format == "JPEG"


def test_the_selection_is_mailed_with_the_editor_text(browser, mailbox):
    browser.open("/ausgabe/")
    browser.click("#source-list .export-card")
    choose(browser, "[data-mail-mode=plain]")
    assert browser.find("#final-export-btn").text == "Versenden"
    browser.click("#final-export-btn")
    browser.find("#mail-editor-container .ql-editor", "Ihr Praxisteam")
    browser.click("#mail-send-btn")
    assert browser.find("#mail-export-status").text == "Bitte Empfängeradresse angeben."
    browser.type("#mail-recipient", "labor@example.org")
    browser.click("#mail-send-btn")
    browser.find("#mail-export-status", "E-Mail wurde versendet.")
    sent = parse(wait_until(lambda: mailbox.messages, "the mail")[0])
    assert "anbei erhalten Sie den gewünschten Bildexport als ZIP-Datei." in sent.get_body(("html",)).get_content()
    assert [part.get_filename() for part in sent.iter_attachments()] == ["Export_dicom.zip"]


LOGIN_ENDED = "Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an."


def end_login(browser):
    """As a logout elsewhere in this browser, a password change or a new secret key does."""
    browser.driver.delete_cookie("session")


def alert_text(browser):
    """Waits for an alert, and closes it."""

    def alert():
        try:
            return browser.driver.switch_to.alert
        except NoAlertPresentException:
            return None

    shown = wait_until(alert, "the alert")
    text = shown.text
    shown.accept()
    return text


def test_an_export_whose_login_has_ended_says_so_and_saves_nothing(browser, mailbox):
    browser.open("/ausgabe/")
    take_all(browser)
    end_login(browser)

    choose(browser, "[data-zip-mode=plain]")
    browser.click("#final-export-btn")
    assert alert_text(browser) == LOGIN_ENDED
    choose(browser, ".export-direct")
    browser.click("#final-export-btn")
    lines = browser.wait(lambda: browser.find("#export-status").text.splitlines(), "the failed downloads")
    assert len(lines) == 2 and all(line.endswith(LOGIN_ENDED) for line in lines), lines
    choose(browser, "[data-zip-mode=aes]")
    browser.click("#final-export-btn")
    assert alert_text(browser) == LOGIN_ENDED
    assert browser.find("#zip-password-value").text == "-"
    browser.press(Keys.ESCAPE)
    choose(browser, "[data-mail-mode=plain]")
    browser.click("#final-export-btn")
    browser.type("#mail-recipient", "labor@example.org")
    browser.click("#mail-send-btn")
    browser.find("#mail-export-status", LOGIN_ENDED)

    assert not list(browser.downloads.iterdir()) and not mailbox.messages


def png_file(folder, name, colour):
    path = folder / name
    Image.new("RGB", (40, 30), colour).save(path)
    return str(path)


def import_all(browser, count):
    browser.wait(lambda: browser.find("#file-count-badge").text == str(count), "the media")
    browser.click("#start-import-btn")
    browser.click("#modal-footer-btns .btn-primary")
    browser.wait(lambda: len(browser.find_all("#upload-results-list .upload-result.success")) == count, "the uploads")
    # The archive of these tests takes uploads into its import folder.
    for line in browser.texts("#upload-results-list .upload-result.success"):
        assert line.endswith(": Gespeichert im Importordner. Im Archiv erscheint die Aufnahme, sobald es die Datei "
                             "importiert hat."), line
    assert browser.find("#modal-title").text == "Import abgeschlossen"
    assert browser.find("#file-count-badge").text == "0", "imported media leave the strip"
    browser.click("#modal-footer-btns .btn", "Schließen")


def imported(archive):
    return sorted((archive.import_folder / PATIENT.guid).rglob("*.dcm"))


def test_two_files_are_imported_one_upload_each(browser, archive, tmp_path):
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    files = [png_file(tmp_path, "rot.png", "red"), png_file(tmp_path, "blau.png", "blue")]
    browser.driver.find_element("css selector", "#file-input").send_keys("\n".join(files))
    assert browser.texts("#preview-list .preview-name") == ["rot.png", "blau.png"]
    import_all(browser, 2)
    assert len(imported(archive)) == 2


def test_an_import_whose_login_has_ended_says_so_and_stores_nothing(browser, archive, tmp_path):
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    browser.driver.find_element("css selector", "#file-input").send_keys(png_file(tmp_path, "rot.png", "red"))
    browser.wait(lambda: browser.find("#file-count-badge").text == "1", "the medium")
    end_login(browser)
    browser.click("#start-import-btn")
    browser.click("#modal-footer-btns .btn-primary")
    assert browser.find("#upload-results-list .upload-result.error").text == f"rot.png: {LOGIN_ENDED}"
    assert browser.find("#modal-title").text == "Import abgeschlossen, 1 fehlgeschlagen"
    assert not imported(archive)


def test_the_archives_to_store_in_that_cannot_be_asked_for_say_why(browser):
    browser.expect_error("write_targets")
    browser.driver.execute_cdp_cmd("Network.enable", {})
    browser.driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/aufnahme/api/write_targets*"]})
    browser.open("/aufnahme/")
    assert browser.find("#write-target-label", "Keine").text == "Keine Verbindung zum Server."


def test_a_camera_picture_is_captured_and_imported(browser, archive):
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    browser.click("#intraoral-import-option")
    browser.click("button", "Kamera starten")
    browser.find("#camera-status", "Kamera aktiv")
    browser.click("#camera-pause-toggle-btn")
    browser.find("#camera-status", "Vorschau angehalten")
    browser.click("#camera-pause-toggle-btn")
    browser.click("button", "Bild aufnehmen")
    import_all(browser, 1)
    (picture,) = imported(archive)
    assert pydicom.dcmread(picture).pixel_array.shape[:2] == (480, 640), "a whole frame of the fake camera"
    browser.click("button", "Kamera aus")
    browser.find("#camera-status", "Kamera deaktiviert")


def enter_flyout(browser, head, flyout, first_choice):
    """Tabs to the head of a group of choices, which opens them, and leads into them with Enter."""
    browser.tab_to(head)
    assert browser.find(flyout)
    browser.press(Keys.ENTER)
    assert browser.focused(first_choice)


def test_an_export_is_chosen_and_started_by_keyboard_alone(device_browser):
    browser = device_browser
    browser.open("/ausgabe/")
    browser.find("#source-list .export-card")
    # A group's choices open when the focus reaches it, Enter leads into them, Escape closes them.
    enter_flyout(browser, "#image-type-main-option .flyout-head", "#image-type-main-option .export-flyout",
                 "[data-image-type=dicom]")
    browser.tab_to("[data-image-type=png]")
    browser.press(Keys.SPACE)
    browser.press(Keys.ESCAPE)
    assert browser.focused("#image-type-main-option .flyout-head")
    assert not browser.find_all("#image-type-main-option .export-flyout")
    browser.tab_to(".export-direct")
    browser.tab_to("[data-zip-mode=plain]")
    browser.press(Keys.ENTER)
    assert browser.find("#export-mode-hint").text == "Export: PNG als ZIP (unverschlüsselt)"

    # A card shows its badge on focus; once it has moved, the focus is on the card that took its place.
    card = browser.tab_to("#source-list .export-card")
    assert card.find_element("css selector", ".export-card-add").is_displayed()
    browser.press(Keys.ENTER)
    assert browser.focused("#source-list .export-card")
    browser.press(Keys.SPACE)
    assert browser.find("#export-count-badge").text == "2"
    browser.tab_to("[data-remove]")
    browser.press(Keys.ENTER)
    assert browser.focused("[data-remove]") and browser.find("#export-count-badge").text == "1"
    browser.tab_to("#source-list .export-card", backwards=True)
    browser.press(Keys.ENTER)
    browser.tab_to("#final-export-btn")
    browser.press(Keys.ENTER)
    with zipfile.ZipFile(browser.download("Export_png.zip")) as archive:
        assert len(archive.namelist()) == 2


def test_the_dialogs_of_the_export_keep_the_keyboard_inside(device_browser):
    browser = device_browser
    browser.open("/ausgabe/")
    take_all(browser)
    choose(browser, "[data-mail-mode=aes]")
    browser.tab_to("#final-export-btn")
    browser.press(Keys.ENTER)
    browser.wait(lambda: browser.find("#zip-password-value").text.strip("-"), "the password")
    assert keeps_focus_inside(browser, "#zip-password-modal", 8)
    browser.tab_to("#zip-password-confirm-btn")
    browser.press(Keys.ENTER)
    browser.find("#mail-recipient")
    browser.press(Keys.ESCAPE)
    assert not browser.find_all("#mail-export-modal")
    assert browser.focused("#final-export-btn")


def keeps_focus_inside(browser, selector, presses):
    """Whether Tab leads only to the controls inside the element, or out to the browser's own controls."""
    for _ in range(presses):
        browser.press(Keys.TAB)
        if not browser.run("const focused = document.activeElement; "
                           "return focused === document.body || focused.closest(arguments[0]) !== null", selector):
            return False
    return True


def missing_image_archive(folder):
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(PATIENT)
    archive.add_recording(patient, "da.tif", radiographs.encode(RADIOGRAPH, "TIFF"), taken=datetime(2025, 3, 4, 10, 0))
    archive.add_recording(patient, "fehlt.tif", None, taken=datetime(2025, 3, 3, 9, 0))
    archive.database.close()
    return archive


def test_an_export_shows_that_it_works_and_why_it_failed(make_program, make_browser, tmp_path, device):
    program = make_program(DATA_SOURCES={"orvanis": missing_image_archive(tmp_path / "archive").settings()})
    browser = make_browser(program, **device).login().select_patient("Krüger")
    browser.expect_error("get_dicom_raw", "export-zip")
    browser.open("/ausgabe/")
    take_all(browser)
    choose(browser, ".export-direct")
    assert browser.run("const button = document.getElementById('final-export-btn'); button.click(); "
                       "return button.disabled && button.classList.contains('busy')"), "busy while it works"
    browser.wait(lambda: not browser.find("#final-export-btn").get_attribute("disabled"), "the end of the downloads")
    (failure,) = browser.find("#export-status").text.splitlines()
    assert failure.startswith("Download fehlgeschlagen: Zahnfilm | 03.03.2025") and "nicht gefunden" in failure
    # The button is free once the page has handed the file over; the browser then writes it.
    browser.wait(lambda: len(list(browser.downloads.glob("Export_*da_tif.dcm"))) == 1, "the file of the image")

    # A ZIP export that gets no answer at all says so, as every page does, instead of throwing.
    choose(browser, "[data-zip-mode=plain]")
    browser.run("window.fetch = () => Promise.reject(new TypeError('Failed to fetch'))")
    browser.click("#final-export-btn")
    assert alert_text(browser) == "Keine Verbindung zum Server."
    assert browser.find("#final-export-btn").is_enabled()


def test_a_zip_export_that_lacks_an_image_names_it_and_saves_nothing(make_program, make_browser, tmp_path):
    # One of the patient's recordings has lost its file: the export would be incomplete, so it is refused with the
    # image's name, and the browser saves nothing.
    archive, _ = archive_of_one_patient(tmp_path / "archive", PATIENT, 1)
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient("Krüger")
    browser.expect_error("export-zip")
    browser.open("/ausgabe/")
    browser.wait(lambda: len(browser.find_all("#source-list .export-card")) == RECORDINGS + 1, "the cards")
    take_all(browser)
    choose(browser, "[data-zip-mode=plain]")
    browser.click("#final-export-btn")
    text = alert_text(browser)
    assert re.fullmatch(r"Ein Bild konnte nicht gelesen werden: „[^“]+ \| 01\.01\.2024 [^“]+“ \(nicht gefunden\)\. "
                        r"Es wurde keine ZIP-Datei erstellt\. Bitte nehmen Sie es aus der Auswahl heraus oder versuchen "
                        r"Sie es später noch einmal\.", text), text
    assert browser.find("#final-export-btn").is_enabled()
    assert not list(browser.downloads.glob("*.zip"))


def test_mail_that_is_switched_off_is_named_before_the_user_starts(make_program, make_browser, archive, device):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program, **device).login().select_patient("Krüger")
    browser.run("localStorage.setItem('main-ui-export-action', 'mail')")
    browser.open("/ausgabe/")
    browser.tab_to("#mail-main-option .flyout-head")
    assert browser.find("#mail-off-note").text.startswith("Mailversand ist deaktiviert.")
    assert not any(choice.is_enabled() for choice in browser.find_all("[data-mail-mode]"))
    browser.press(Keys.ESCAPE)
    take_all(browser)
    browser.click("#final-export-btn")
    assert browser.find("#export-status").text == "Mailversand ist deaktiviert."
    assert not browser.find_all("#mail-export-modal")


@pytest.mark.parametrize("width", [320, 390, 1440])
def test_cards_keep_their_picture_and_label_readable_at_every_width(make_program, make_browser, tmp_path, width):
    archive = OrvanisArchive(tmp_path / "archive")
    patient = archive.add_patient(PATIENT)
    for day in range(1, 13):
        archive.add_recording(patient, f"{day}.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                              radiographs.preview(RADIOGRAPH), taken=datetime(2025, 3, day, 10, 0))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    phone = width < 900
    browser = make_browser(program, size=(width, 844 if phone else 900), touch=phone).login().select_patient("Krüger")
    browser.open("/ausgabe/")
    browser.wait(lambda: len(browser.find_all("#source-list .export-card")) == 12, "the cards")
    for _ in range(3):
        browser.click("#source-list .export-card")
    boxes = browser.run("""return [...document.querySelectorAll('.export-card')].map((card) => {
        const [picture, label] = [card.querySelector('img'), card.querySelector('.export-card-label')];
        return {picture: picture.getBoundingClientRect().height, label: label.getBoundingClientRect().height,
                labelInside: label.getBoundingClientRect().bottom <= card.getBoundingClientRect().bottom + 0.5,
                text: label.textContent};
    })""")
    assert len(boxes) == 12
    for box in boxes:
        assert box["picture"] >= 70 and box["label"] >= 14 and box["labelInside"], box


def test_the_import_is_chosen_and_confirmed_by_keyboard_alone(make_program, make_browser, archive, tmp_path, device):
    second = OrvanisArchive(tmp_path / "second")
    second.add_patient(PATIENT)
    second.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings(),
                                         "zweitpraxis": second.settings(LABEL="Zweitpraxis", WRITE_PRIORITY=200)})
    browser = make_browser(program, **device).login().select_patient("Krüger")
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    browser.tab_to("#intraoral-import-option")
    browser.press(Keys.ENTER)
    assert browser.find("#camera-zone") and not browser.find_all("#drop-zone")
    browser.tab_to(".import-option.active ~ .import-option, .import-option:not(#intraoral-import-option)", backwards=True)
    browser.press(Keys.SPACE)
    assert browser.find("#drop-zone") and not browser.find_all("#camera-zone")

    enter_flyout(browser, "#write-target-option .flyout-head", "#write-target-popover", ".write-target-choice.active")
    browser.tab_to(".write-target-choice:not(.active)")
    browser.press(Keys.ENTER)
    assert browser.focused(".write-target-choice.active")
    assert browser.find("#write-target-label").text == "Zweitpraxis"

    browser.driver.find_element("css selector", "#file-input").send_keys(png_file(tmp_path, "rot.png", "red"))
    browser.tab_to("#start-import-btn")
    browser.press(Keys.ENTER)
    browser.find("#modal-message")
    assert keeps_focus_inside(browser, "#upload-modal", 5)
    browser.press(Keys.ESCAPE)
    assert not browser.find_all("#upload-modal") and browser.focused("#start-import-btn")
    browser.press(Keys.ENTER)
    browser.tab_to("#modal-footer-btns .btn-primary")
    browser.press(Keys.ENTER)
    browser.find("#modal-title", "Import abgeschlossen")
    assert (len(imported(archive)), len(imported(second))) == (0, 1)


def test_each_archive_to_store_in_names_whom_the_image_goes_to(make_program, make_browser, archive, tmp_path):
    # The second practice's archive holds the same person by card number and birth date, spelled its own way.
    second = OrvanisArchive(tmp_path / "second")
    second.add_patient(Person("KRÜGER", "ANNA", PATIENT.birthday, PATIENT.card_id))
    second.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings(),
                                         "zweitpraxis": second.settings(LABEL="Zweitpraxis", WRITE_PRIORITY=200)})
    browser = make_browser(program).login().select_patient("Krüger")
    browser.open("/aufnahme/")
    browser.find("#write-target-label", "Orvanis")
    assert browser.find("#write-target-patient").text == "Krüger, Anna · geb. 05.04.1968"
    choices = browser.run("return [...document.querySelectorAll('.write-target-choice')].map((choice) => "
                          "[...choice.children].map((part) => part.textContent.replace('\\xa0', ' ')))")
    assert choices == [["Orvanis", "Krüger, Anna · geb. 05.04.1968"],
                       ["Zweitpraxis", "KRÜGER, ANNA · geb. 05.04.1968"]]

    choose(browser, '.write-target-choice[data-source="zweitpraxis"]')
    assert browser.find("#write-target-patient").text == "KRÜGER, ANNA · geb. 05.04.1968"
    browser.driver.find_element("css selector", "#file-input").send_keys(png_file(tmp_path, "rot.png", "red"))
    browser.click("#start-import-btn")
    assert browser.find("#modal-message").text == "1 Medien werden in „Zweitpraxis“ gespeichert."
    assert browser.find("#modal-target-patient").text == "KRÜGER, ANNA · geb. 05.04.1968"


def stored_item(reference, preview, label):
    """An item of the export queue that the browser keeps, as another page may have left it."""
    original = "/patient/api/get_dicom_raw?path=" + quote(reference)
    return {"id": original, "original": original, "label": label,
            "thumb": "/patient/api/thumbnail?path=" + quote(preview)}


FOREIGN = stored_item(r"orvanis::P_2\c.tif", r"orvanis::P_2\Preview\c.jpg", "Fremd")
ALL_OF_THE_PATIENT = ["Zahnfilm | 04.03.2025 10:00:00", "Zahnfilm | 03.03.2025 09:00:00"]


def stored_items(names, own):
    """The queue as another page left it; the patient's own image with the references that the pages were given."""
    own_item = stored_item(own["orig"], own["path"], "Eigen")
    items = {"own": own_item, "foreign": FOREIGN,
             # The patient's own image with another patient's picture for its card.
             "own with foreign thumbnail": {**own_item, "thumb": FOREIGN["thumb"], "label": "Eigen mit fremdem Bild"}}
    return [items[name] if isinstance(name, str) and name in items else name for name in names]


@pytest.mark.parametrize("queue, offered", [
    (["foreign", "own", "foreign"], ["Eigen"]),
    (["foreign"], ALL_OF_THE_PATIENT),
    (["own with foreign thumbnail", {"original": 7}, "text"], ALL_OF_THE_PATIENT),
])
def test_stored_export_items_of_another_patient_are_dropped(make_program, make_browser, archive, queue, offered):
    archive.database = sqlite3.connect(archive.database_file, isolation_level=None)
    other = archive.add_patient(Person("Brandt", "Otto", date(1950, 7, 8), "K-91"))
    archive.add_recording(other, "c.tif", radiographs.encode(RADIOGRAPH.T.copy(), "TIFF"),
                          radiographs.preview(RADIOGRAPH.T.copy()), taken=datetime(2025, 3, 9, 10, 0))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient("Krüger")
    browser.open("/aufnahme/")
    own = browser.run("const {fetchActivePatientRecordings} = await import('/static/js/shared/recordings.js');"
                      "return (await fetchActivePatientRecordings()).find((each) => each.orig.endsWith('a.tif'));")
    browser.run("localStorage.setItem('orvanis_export_queue', arguments[0])", json.dumps(stored_items(queue, own)))
    browser.open("/ausgabe/")
    labels = browser.wait(lambda: browser.texts("#source-list .export-card-label"), "the cards")
    assert [label.strip() for label in labels] == offered

    take_all(browser)
    choose(browser, "[data-image-type=png]")
    choose(browser, ".export-direct")
    browser.click("#final-export-btn")
    browser.wait(lambda: len(list(browser.downloads.glob("Export_*.png"))) == len(offered), "the downloads")
    assert all("P_1" in file.name for file in browser.downloads.glob("Export_*"))


# The lines over which each date in the elements is drawn.
DATE_LINES = """
const found = [];
for (const element of document.querySelectorAll(arguments[0])) {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.data.matchAll(/\\d{2}\\.\\d{2}\\.\\d{4}/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      found.push(new Set([...range.getClientRects()].map((rect) => Math.round(rect.bottom))).size);
    }
  }
}
return found;
"""


@pytest.mark.parametrize("size", [(1440, 900), (390, 844), (320, 640)], ids=["desktop", "phone", "small-phone"])
def test_a_date_is_never_broken_inside_itself(program, make_browser, size):
    browser = make_browser(program, size=size, touch=size[0] < 500).login().select_patient("Krüger")
    browser.open("/aufnahme/")
    browser.find("#write-target-patient", "geb.")
    assert browser.run(DATE_LINES, "#write-target-patient, #global-patient-badge") == [1, 1]
    assert browser.run("const card = document.getElementById('write-target-option').getBoundingClientRect();"
                       "return card.right <= document.documentElement.clientWidth"), "the card stays on the screen"
