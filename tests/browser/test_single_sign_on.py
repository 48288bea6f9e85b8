"""Practice software hands a patient and one of their recordings to the examination page."""

from datetime import date, datetime

import numpy
import pytest

from samples import radiographs
from samples.orvanis import PANORAMIC, OrvanisArchive
from samples.people import Person

ERIKA = Person("Sommer", "Erika", date(1975, 4, 3), "K-77")
OTTO = Person("Winter", "Otto", date(1960, 1, 2), "K-78")
WARNING = "Dieses Bild steht nicht in der Aufnahmeliste des Patienten. Bitte prüfen Sie die Zuordnung."
# A bright square on black, so that the picture can be told from the empty window.
SQUARE = numpy.pad(numpy.full((200, 200), 3000, numpy.uint16), 50)


@pytest.fixture(scope="module")
def program(make_shared_program, tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    for person in (ERIKA, OTTO):
        patient = archive.add_patient(person)
        archive.add_recording(patient, "20251128_164000.tif", radiographs.encode(SQUARE, "TIFF"),
                              radiographs.preview(SQUARE), taken=datetime(2025, 11, 28, 16, 40), AnatomicRegions="36")
        archive.add_recording(patient, "20251001_090000.tif", radiographs.encode(SQUARE // 2, "TIFF"),
                              radiographs.preview(SQUARE // 2), taken=datetime(2025, 10, 1, 9, 0), kind=PANORAMIC)
    archive.database.close()
    return make_shared_program(DATA_SOURCES={"orvanis": archive.settings()})


def handed_over(program, make_browser, image_ref, policy):
    """A browser on the examination page that a handoff of Erika with `image_ref` leads to."""
    handoff = program.api_client().post("/api/create_sso_session", json={
        "PATIENT": {"PATID": "K-77", "LASTNAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": "03.04.1975"},
        "viewer": {"image_ref": image_ref}})
    assert handoff.status_code == 200, handoff.text
    browser = make_browser(program)
    browser.open("/login")
    browser.set_device_settings(viewerTransferPolicy=policy)
    browser.driver.get(handoff.json()["sso_login_url"])
    browser.wait_for_page("/untersuchung/")
    browser.click("#medical-notice-checkbox")
    browser.click("#medical-notice-accept-btn")
    return browser


@pytest.mark.parametrize("image_ref", ["orvanis::P_1\\20251128_164000.tif", "P_1\\20251128_164000.tif"])
@pytest.mark.parametrize("policy, quality", [("preview_only", "Vorschau"), ("auto_best_webp", "WebP")])
def test_the_patients_own_recording_opens_as_itself(program, make_browser, tmp_path, image_ref, policy, quality):
    browser = handed_over(program, make_browser, image_ref, policy)
    window = '.viewer-window[aria-label="Zahnfilm 36"]'
    browser.wait(lambda: browser.find(f"{window} .viewer-quality").text == quality, f"the recording as {quality}")
    viewport = browser.find(f"{window} .viewer-viewport")
    browser.wait(lambda: (browser.pixels(viewport).mean(axis=2) > 100).mean() > 0.1, "the bright square")
    browser.driver.save_screenshot(str(tmp_path / f"{policy}.png"))
    assert browser.texts(".viewer-window .viewer-title strong") == ["Zahnfilm 36"]
    assert not browser.find_all(".notice.warning") and WARNING not in browser.find("body").text


@pytest.mark.parametrize("image_ref", ["orvanis::P_2\\20251128_164000.tif", "orvanis::P_1\\fehlt.tif"])
def test_a_reference_that_is_not_the_patients_opens_nothing_and_warns(program, make_browser, tmp_path, image_ref):
    browser = handed_over(program, make_browser, image_ref, "auto_best_webp")
    # The page opens what it was asked for once it has the patient's recordings.
    browser.find("#gallery-list .recording-card")
    assert browser.find("#start-screen .notice.warning").text == WARNING
    browser.driver.save_screenshot(str(tmp_path / "warning.png"))
    assert not browser.find_all(".viewer-window") and "P_2" not in browser.driver.page_source
