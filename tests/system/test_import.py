"""Images uploaded on the acquisition page land in the archive's import folder, for the selected patient only."""

import io
from datetime import date
from urllib.parse import quote

import pydicom
import pytest
from PIL import Image

from samples.orvanis import OrvanisArchive
from samples.people import Person

PATIENT = Person("Schulz", "Erika", date(1975, 8, 9), "K-31")


def png(colour):
    buffer = io.BytesIO()
    Image.new("RGB", (32, 24), colour).save(buffer, "PNG")
    return buffer.getvalue()


def selected(program):
    client = program.login()
    patient = client.get("/patient/", params={"q": "Schulz"}, headers={"X-Requested-With": "XMLHttpRequest"}).json()[0]
    assert client.get("/patient/recent/open/" + quote(patient["id"])).status_code == 302
    return client


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    archive.add_patient(PATIENT)
    archive.database.close()
    return archive


@pytest.fixture(scope="module")
def client(make_shared_program, archive):
    return selected(make_shared_program(DATA_SOURCES={"orvanis": archive.settings(WRITE_PRIORITY=7)}))


def test_an_upload_is_stored_as_dicom_of_the_selected_patient(client, archive):
    assert client.get("/aufnahme/api/write_targets").json() == {"targets": [
        {"source": "orvanis", "title": "Orvanis", "patient_id": "orvanis:1", "priority": 7, "default": True}]}
    for source in ("", "orvanis"):
        answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                             data={"source": source})
        assert answer.status_code == 200 and answer.json()["status"] == "saved", answer.text
    files = sorted((archive.import_folder / PATIENT.guid).rglob("*.dcm"))
    assert len(files) == 2
    dataset = pydicom.dcmread(files[0])
    assert "Schulz" in str(dataset.PatientName)
    assert dataset.pixel_array.shape[:2] == (24, 32)


@pytest.mark.parametrize("files, data, status, body", [
    ({}, {}, 400, {"error": "Keine Datei"}),
    ({"file": ("", b"x", "image/png")}, {}, 400, {"error": "Keine Datei"}),
    ({"file": ("a.png", png("blue"), "image/png")}, {"source": "fremd"}, 500,
     {"error": "upload_failed", "message": "Datenquelle 'fremd' ist für diesen Patienten nicht beschreibbar."}),
])
def test_refused_uploads(client, files, data, status, body):
    answer = client.post("/aufnahme/api/upload", files=files or {"other": ("a.txt", b"x")}, data=data)
    assert (answer.status_code, answer.json()) == (status, body)


def test_an_archive_that_takes_no_writes_is_named_as_such(make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(PATIENT)
    archive.database.close()
    client = selected(make_program(DATA_SOURCES={"orvanis": archive.settings(WRITE_ENABLED=False)}))
    assert client.get("/aufnahme/api/write_targets").json() == {"targets": []}
    answer = client.post("/aufnahme/api/upload", files={"file": ("a.png", png("green"), "image/png")})
    assert (answer.status_code, answer.json()) == (400, {"error": "not_supported",
                                                         "message": "Diese Datenquelle unterstützt keinen Bildimport."})
    assert not any(archive.import_folder.rglob("*"))


def test_the_acquisition_page_renders_empty(client):
    page = client.get("/aufnahme/").text
    assert f"{PATIENT.last_name}, {PATIENT.first_name} - Tavrinox 4 Web" in page
    for fragment in ('id="write-target-label">...<', 'id="file-count-badge" class="count-badge">0<',
                     'class="import-submit-btn disabled"', 'id="camera-zone" class="camera-zone" hidden'):
        assert fragment in page
