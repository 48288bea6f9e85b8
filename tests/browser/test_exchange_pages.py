"""Export a selection, import files and a camera picture: the acquisition and export pages in a browser."""

import io
import subprocess
import zipfile
from datetime import date, datetime

import numpy
import pydicom
import pytest
from PIL import Image

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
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
def browser(make_program, make_browser, archive, mailbox):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox))
    return make_browser(program).login().select_patient("Krüger")


def choose(browser, selector):
    """Clicks a choice of a fly-out, which opens only while the pointer rests on its group."""
    browser.run("document.querySelector(arguments[0]).click()", selector)


def test_a_selection_is_exported_as_plain_and_as_aes_zip(browser, tmp_path):
    browser.open("/ausgabe/")
    assert len(browser.wait(lambda: browser.find_all("#source-list .export-card"), "the cards")) == 2
    assert browser.find("#final-export-btn").get_attribute("disabled") is not None
    browser.click("#source-list .export-card")
    browser.click("#export-take-all-btn")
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
    browser.click("#export-take-all-btn")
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


def png_file(folder, name, colour):
    path = folder / name
    Image.new("RGB", (40, 30), colour).save(path)
    return str(path)


def import_all(browser, count):
    browser.wait(lambda: browser.find("#file-count-badge").text == str(count), "the media")
    browser.click("#start-import-btn")
    browser.click("#modal-footer-btns .btn-primary")
    browser.wait(lambda: len(browser.find_all("#upload-results-list .upload-result.success")) == count, "the uploads")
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
