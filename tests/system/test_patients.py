"""The main road: find a patient, select them, and see their images, against a real archive."""

import html
import io
import json
import re
from datetime import date, datetime
from urllib.parse import quote

import numpy
import pydicom
import pytest
from PIL import Image

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person

NASTY = Person("<img src=x onerror=alert(1)>", "O'Neil", date(1970, 1, 2), "K-1")
PLAIN = Person("Meier", "Max", date(1980, 5, 6), "K-2")
RADIOGRAPH = (numpy.arange(40 * 30, dtype=numpy.uint16).reshape(30, 40) * 37 + 900)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    nasty = archive.add_patient(NASTY)
    archive.add_recording(nasty, "bild.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                          radiographs.preview(RADIOGRAPH), taken=datetime(2025, 3, 4, 10, 0))
    archive.add_recording(nasty, "bild.dcm", radiographs.dicom(RADIOGRAPH, NASTY), taken=datetime(2025, 3, 3, 10, 0))
    archive.add_patient(PLAIN)
    archive.database.close()
    return archive


@pytest.fixture(scope="module")
def browser_session(program):
    """A logged-in client with the patient of the nasty name selected."""
    client = program.login()
    assert client.open_patient(client.search("O'Neil")[0]).headers["Location"] == "/untersuchung/"
    return client


def test_the_search_answers_rows_to_scripts_and_an_empty_page_to_browsers(program):
    client = program.login()
    assert [row["nachname"] for row in client.search("  Meier  ")] == ["Meier"]
    assert {row["nachname"] for row in client.search("   ")} == {"Meier", NASTY.last_name}
    page = client.get("/patient/?q=Meier", headers={"X-Requested-With": "fetch"})
    assert page.headers["Content-Type"].startswith("text/html") and "data-id=" not in page.text


def test_a_selected_patient_reaches_every_page_and_is_released(program):
    client = program.login()
    patient = client.search("Meier")[0]
    assert client.post("/patient/api/set_active_patient", json=patient).json() == {"status": "success"}
    images = client.get("/patient/api/get_active_patient_images").json()
    assert images == {"aufnahmen": []}
    for page in ("/", "/patient/", "/untersuchung/", "/patient/galerie"):
        assert "Meier, Max" in client.get(page).text, page
    assert "Meier" in re.search(r"Zuletzt geöffnet.*?Aktivitäten", client.get("/").text, re.S).group(0)

    assert client.post("/patient/api/logout_patient").json() == {"status": "success", "redirect": "/"}
    assert client.get("/untersuchung/").headers["Location"] == "/patient/"
    assert client.get("/patient/api/get_active_patient_images").json() == {"aufnahmen": []}


def test_the_archives_and_not_the_page_say_who_is_selected(program):
    # A search page that is older than the archives holds an outdated copy of the record.
    client = program.login()
    meier = client.search("Meier")[0]
    outdated = {**meier, "nachname": "Früher", "vorname": "Jemand", "guid": "ANDERE-GUID"}
    assert client.post("/patient/api/set_active_patient", json=outdated).json() == {"status": "success"}
    page = client.get("/untersuchung/").text
    assert "Meier, Max" in page and "Früher" not in page and "ANDERE-GUID" not in page

    gone = client.post("/patient/api/set_active_patient", json={**meier, "id": "orvanis:999"})
    assert (gone.status_code, gone.json()) == (404, {"error": "Patient nicht gefunden"})
    assert client.get("/untersuchung/").headers["Location"] == "/patient/"


def test_unknown_patients_are_no_error(program):
    client = program.login()
    answer = client.get("/patient/api/details/orvanis:999")
    assert (answer.status_code, answer.json()) == (404, {"error": "Patient nicht gefunden"})
    assert client.get("/patient/recent/open/orvanis:999").headers["Location"] == "/"
    assert client.get("/activate_recent_patient/orvanis:999").headers["Location"] == "/"
    assert "Patient konnte nicht gefunden werden." in client.get("/").text


@pytest.mark.parametrize("route", ["/patient/recent/open/", "/activate_recent_patient/"])
def test_a_recent_patient_who_is_gone_leaves_nobody_selected(program, route):
    client = program.login()
    client.open_patient(client.search("Meier")[0])
    answer = client.get(route + "orvanis:999")
    assert answer.headers["Location"] == "/"
    assert client.flashes("/") == [("error", "Patient konnte nicht gefunden werden.")]
    assert client.get("/untersuchung/").headers["Location"] == "/patient/"
    assert "Meier" not in client.get("/patient/").text


PAGES = ["/", "/patient/", "/untersuchung/", "/patient/galerie", "/aufnahme/", "/ausgabe/"]


def test_no_page_or_answer_of_a_patient_comes_back_from_the_browsers_cache(program, browser_session):
    row = browser_session.search("O'Neil")[0]
    answers = [browser_session.get(page) for page in PAGES] + [
        browser_session.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]}),
        browser_session.get("/patient/api/details/" + quote(row["id"])),
        browser_session.get("/patient/", params={"q": "Meier"}, headers={"X-Requested-With": "XMLHttpRequest"}),
        browser_session.get("/aufnahme/api/write_targets"),
        browser_session.get("/patient/recent/open/" + quote(row["id"])),
    ]
    for answer in answers:
        assert answer.headers.get("Cache-Control") == "no-store", answer.url

    recording = browser_session.get("/patient/api/details/" + quote(row["id"])).json()["aufnahmen"][0]
    for route in ("/patient/api/thumbnail", "/patient/api/get_dicom_raw"):
        image = browser_session.get(route, params={"path": recording["path"]})
        assert image.status_code == 200 and image.headers["Cache-Control"] == "private, no-cache", route
        again = browser_session.get(route, params={"path": recording["path"]},
                                    headers={"If-None-Match": image.headers["ETag"]})
        assert (again.status_code, again.content) == (304, b""), route

    assert browser_session.get("/static/images/na.png").headers["Cache-Control"] == "private, no-cache"


def test_a_page_made_for_another_patient_gets_no_recordings(program):
    client = program.login()
    meier = client.search("Meier")[0]
    client.open_patient(client.search("O'Neil")[0])
    other_tab = client.get("/patient/api/get_active_patient_images", params={"patient_id": meier["id"]})
    assert (other_tab.status_code, other_tab.json()["error"]) == (409, "patient_changed")
    client.open_patient(meier)
    assert client.get("/patient/api/get_active_patient_images", params={"patient_id": meier["id"]}).json() == {
        "aufnahmen": []}
    assert f'id: {json.dumps(meier["id"])}' in client.get("/untersuchung/").text, "the page knows its patient"


def test_a_nasty_name_appears_as_that_text_everywhere(program, browser_session):
    name = f"{NASTY.last_name}, {NASTY.first_name}"
    for page in ("/", "/patient/", "/untersuchung/", "/patient/galerie"):
        text = browser_session.get(page).text
        assert "<img src=x" not in text, page
        assert html.escape(name).replace("&#x27;", "&#39;") in text, page
        script_literal = re.search(r"window\.activePatient = \{.*?name: (\".*?\"),\n", text, re.S).group(1)
        assert json.loads(script_literal) == name, page
    assert browser_session.search("O'Neil")[0]["nachname"] == NASTY.last_name


def recording(client, ending):
    details = client.get("/patient/api/details/" + quote(client.search("O'Neil")[0]["id"])).json()
    return next(record for record in details["aufnahmen"] if record["orig"].endswith(ending))


@pytest.mark.parametrize("path, query, status, mimetype", [
    ("bild.tif", "", 200, "image/tiff"),
    ("bild.tif", "format=png", 200, "image/png"),
    ("bild.tif", "format=DICOM", 200, "application/dicom"),
    ("bild.tif", "mode=dicom", 200, "application/dicom"),
    ("bild.tif", "viewer=preview&mode=dicom", 200, "image/tiff"),
    ("bild.tif", "format=dcm", 500, "application/json"),
    ("bild.tif", "format=gif", 200, "image/tiff"),
    ("bild.tif", "format=%20PNG%20", 200, "image/png"),
    ("bild.dcm", "viewer=dicom&format=png", 200, "image/png"),
    ("bild.dcm", "mode=dicom", 200, "application/dicom"),
    ("missing.tif", "", 404, "text/html"),
    (r"..\..\bild.tif", "", 403, "text/html"),
    (r"orvanis::C:\P_1\bild.tif", "", 403, "text/html"),
    (r"C:\P_1\bild.tif", "", 404, "text/html"),
    ("", "", 400, "text/html"),
])
def test_images_come_converted_or_as_dicom(browser_session, path, query, status, mimetype):
    if path and ":" not in path:
        folder = recording(browser_session, "bild.tif")["orig"].rsplit("\\", 1)[0]
        path = folder + "\\" + path
    answer = browser_session.get(f"/patient/api/get_dicom_raw?path={quote(path)}&{query}")
    assert (answer.status_code, answer.headers["Content-Type"].split(";")[0]) == (status, mimetype)
    if status == 200:
        assert answer.headers["Content-Disposition"].startswith("inline")
        assert int(answer.headers["Content-Length"]) == len(answer.content)
    if query == "format=dcm":
        assert answer.json() == {"error": "Bild konnte nicht verarbeitet werden: Dieses Bild liegt nicht als DICOM "
                                          "vor und kann nicht verlustfrei als DICOM ausgegeben werden."}


# Only "lossless", in small letters, asks for the re-encoding; every other word gets the stored file.
@pytest.mark.parametrize("variant, re_encoded", [
    (None, False),
    ("original", False),
    ("lossless", True),
    ("LOSSLESS", False),
    ("verlustfrei", False),
    ("", False),
])
def test_the_variant_word_chooses_between_the_stored_and_the_lossless_dicom(browser_session, archive, variant,
                                                                            re_encoded):
    dcm = recording(browser_session, "bild.dcm")
    query = {"path": dcm["orig"], "format": "dicom"} | ({} if variant is None else {"variant": variant})
    answer = browser_session.get("/patient/api/get_dicom_raw", params=query)
    assert answer.status_code == 200
    stored = next(archive.share.rglob("bild.dcm")).read_bytes()
    assert (answer.content == stored) != re_encoded
    syntax = pydicom.dcmread(io.BytesIO(answer.content)).file_meta.TransferSyntaxUID
    assert (syntax == pydicom.uid.JPEGLSLossless) == re_encoded


def test_an_image_without_dicom_original_is_wrapped_with_the_selected_patient(browser_session):
    answer = browser_session.get("/patient/api/get_dicom_raw", params={
        "path": recording(browser_session, "bild.tif")["orig"], "format": "dicom"})
    assert re.fullmatch(r'inline; filename="?export\.dcm"?', answer.headers["Content-Disposition"])
    wrapped = pydicom.dcmread(io.BytesIO(answer.content))
    assert str(wrapped.PatientName) == f"{NASTY.last_name}, {NASTY.first_name}"
    assert wrapped.BitsAllocated == 8
    numpy.testing.assert_array_equal(wrapped.pixel_array, radiographs.to_8_bit(RADIOGRAPH))


def test_thumbnails_metadata_and_capabilities_answer_their_failures(browser_session, program):
    tif = recording(browser_session, "bild.tif")
    folder = tif["orig"].rsplit("\\", 1)[0]
    thumbnail = browser_session.get("/patient/api/thumbnail", params={"path": tif["path"]})
    assert Image.open(io.BytesIO(thumbnail.content)).format == "JPEG"
    placeholder = browser_session.get("/patient/api/thumbnail", params={"path": folder + r"\Preview\nichts.jpg"})
    assert (placeholder.status_code, placeholder.headers["Content-Type"]) == (200, "image/png")
    assert placeholder.content == (program.executable.parent / "static/images/na.png").read_bytes()
    assert browser_session.get("/patient/api/thumbnail", params={"path": r"orvanis::..\x.jpg"}).status_code == 403

    for route in ("thumbnail", "viewer_capabilities", "get_dicom_raw"):
        answer = browser_session.get(f"/patient/api/{route}?path=")
        assert (answer.status_code, "Pfad fehlt" in answer.text) == (400, True), route
    assert browser_session.get("/patient/api/viewer_capabilities", params={"path": tif["orig"]}).json()["source"] == "orvanis"

    metadata = browser_session.get("/patient/api/get_dicom_metadata")
    assert (metadata.status_code, metadata.json()) == (400, {"error": "Kein Pfad angegeben"})
    missing = browser_session.get("/patient/api/get_dicom_metadata", params={"path": folder + "\\nichts.tif"})
    assert (missing.status_code, missing.json()) == (404, {"error": "Datei konnte nicht gefunden werden"})
    assert browser_session.get("/patient/api/get_dicom_metadata", params={"path": tif["orig"]}).status_code == 200
