"""Images uploaded on the acquisition page land in the archive's import folder, for the selected patient only."""

import io
import socket
from contextlib import ExitStack
from datetime import date

import numpy
import pydicom
import pydicom.encaps
import pytest
from PIL import Image
from pydicom.uid import ExplicitVRLittleEndian, JPEG2000Lossless, JPEGBaseline8Bit, RLELossless

from samples import radiographs

from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.archives import orvanis_archive, unbound
from tests.support.program import wait_until

PATIENT = Person("Schulz", "Erika", date(1975, 8, 9), "K-31")


def png(colour):
    buffer = io.BytesIO()
    Image.new("RGB", (32, 24), colour).save(buffer, "PNG")
    return buffer.getvalue()


def selected(program, username="admin"):
    """A browser on the page of the patient, who keeps the id that the page sends with its uploads."""
    client = program.login() if username == "admin" else program.login(username, "geheim")
    row = client.search("Schulz")[0]
    client.open_patient(row)
    client.patient_id = row["id"]
    return client


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return orvanis_archive(tmp_path_factory.mktemp("archive"), PATIENT)


@pytest.fixture(scope="module")
def client(make_shared_program, archive):
    return selected(make_shared_program(DATA_SOURCES={"orvanis": archive.settings(WRITE_PRIORITY=7)}))


def test_an_upload_is_stored_as_dicom_of_the_selected_patient(client, archive):
    targets = client.get("/aufnahme/api/write_targets").json()["targets"]
    assert [{**target, "patient_id": unbound(target["patient_id"])} for target in targets] == [
        {"source": "orvanis", "title": "Orvanis", "patient_id": "orvanis:1", "name": "Schulz, Erika",
         "geburtsdatum": "09.08.1975", "priority": 7, "default": True}]
    for source in ("", "orvanis"):
        answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                             data={"source": source, "patient_id": client.patient_id})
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
    answer = client.post("/aufnahme/api/upload", files=files or {"other": ("a.txt", b"x")},
                         data={"patient_id": client.patient_id, **data})
    assert (answer.status_code, answer.json()) == (status, body)


def dicom_upload(bits=8, transfer_syntax=ExplicitVRLittleEndian, **attributes):
    pixels = numpy.arange(64 * 64, dtype=numpy.uint16 if bits == 16 else numpy.uint8).reshape(64, 64)
    return radiographs.dicom(pixels, PATIENT, transfer_syntax=transfer_syntax, **attributes)


GARBAGE = pydicom.encaps.encapsulate([bytes(range(256)) * 4])


# Each of these would be filed and then fail in the viewer.
@pytest.mark.parametrize("name, content", [
    ("jpeg.dcm", dicom_upload(transfer_syntax=JPEGBaseline8Bit, PixelData=GARBAGE)),
    ("jpeg-2000.dcm", dicom_upload(bits=16, transfer_syntax=JPEG2000Lossless, PixelData=GARBAGE)),
    ("rle.dcm", dicom_upload(bits=16, transfer_syntax=RLELossless, PixelData=GARBAGE)),
    ("kurz.dcm", dicom_upload(PixelData=bytes(10))),
    ("bits-0.dcm", dicom_upload(BitsAllocated=0)),
    ("bits-64.dcm", dicom_upload(BitsAllocated=64, BitsStored=64, HighBit=63, PixelData=bytes(64 * 64 * 8))),
    ("samples.dcm", dicom_upload(SamplesPerPixel=65535)),
    ("ohne-pixel.dcm", dicom_upload(PixelData=None)),
    ("kamera.png", png("red")[:60]),
    ("text.jpg", b"kein Bild, nur Text"),
], ids=lambda value: value if isinstance(value, str) else "")
def test_an_upload_whose_pixels_cannot_be_read_is_refused_and_leaves_nothing(make_program, tmp_path, name, content):
    archive = orvanis_archive(tmp_path / "archive", PATIENT)
    client = selected(make_program(DATA_SOURCES={"orvanis": archive.settings()}))
    answer = client.post("/aufnahme/api/upload", files={"file": (name, content, "application/octet-stream")},
                         data={"patient_id": client.patient_id})
    assert answer.status_code == 400 and answer.json()["error"] == "upload_failed", answer.text
    assert answer.json()["message"].startswith("Die Datei ist kein lesbares Bild: ")
    assert list(archive.import_folder.rglob("*")) == []
    # A readable one of the same kind is taken.
    readable = dicom_upload(bits=16) if name.endswith(".dcm") else png("red")
    answer = client.post("/aufnahme/api/upload", files={"file": (name, readable, "application/octet-stream")},
                         data={"patient_id": client.patient_id})
    assert answer.json()["status"] == "saved", answer.text


def test_each_target_names_the_record_that_the_image_would_go_to(make_program, tmp_path):
    # One person by card number and birth date, spelled differently in the second practice's archive.
    archives = [orvanis_archive(tmp_path / name, person) for name, person in
                [("first", PATIENT), ("second", Person("SCHULZ", "ERIKA", PATIENT.birthday, PATIENT.card_id))]]
    client = selected(make_program(DATA_SOURCES={
        "orvanis": archives[0].settings(WRITE_PRIORITY=300),
        "zweit": archives[1].settings(LABEL="Zweitpraxis", WRITE_PRIORITY=20)}))
    targets = client.get("/aufnahme/api/write_targets").json()["targets"]
    assert [(target["title"], target["name"], target["geburtsdatum"], target["default"]) for target in targets] == [
        ("Zweitpraxis", "SCHULZ, ERIKA", "09.08.1975", True), ("Orvanis", "Schulz, Erika", "09.08.1975", False)]


def test_an_archive_that_takes_no_writes_is_named_as_such(make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(PATIENT)
    archive.database.close()
    client = selected(make_program(DATA_SOURCES={"orvanis": archive.settings(WRITE_ENABLED=False)}))
    assert client.get("/aufnahme/api/write_targets").json() == {"targets": []}
    answer = client.post("/aufnahme/api/upload", files={"file": ("a.png", png("green"), "image/png")},
                         data={"patient_id": client.patient_id})
    assert (answer.status_code, answer.json()) == (400, {"error": "not_supported",
                                                         "message": "Diese Datenquelle unterstützt keinen Bildimport."})
    assert not any(archive.import_folder.rglob("*"))


def test_the_acquisition_page_renders_empty(client):
    page = client.get("/aufnahme/").text
    assert f"{PATIENT.last_name}, {PATIENT.first_name} - Tavrinox 4 Web" in page
    for fragment in ('id="write-target-label">...<', 'id="file-count-badge" class="count-badge">0<',
                     'class="import-submit-btn disabled"', 'id="camera-zone" class="camera-zone" hidden'):
        assert fragment in page


NAMESAKE = Person("Schulz", "Hans", date(1950, 1, 2), "K-32")
SECOND_GUID = "6F1C2B3A-0D4E-4F5A-9B8C-7D6E5F4A3B2C"


def select(client, person):
    patient = next(row for row in client.search(person.last_name) if row["vorname"] == person.first_name)
    client.open_patient(patient)
    return patient


def images(client):
    answer = client.get("/patient/api/get_active_patient_images")
    assert answer.status_code == 200
    return answer.json()["aufnahmen"]


def test_an_upload_is_filed_under_the_patient_of_its_target_archive(make_program, tmp_path):
    # The patient is kept in two archives under two GUIDs; a namesake lives in the first one only.
    first, second = OrvanisArchive(tmp_path / "first"), OrvanisArchive(tmp_path / "second")
    first.add_patient(PATIENT)
    first.add_patient(NAMESAKE)
    second.add_patient(PATIENT, Guid=SECOND_GUID)
    for archive in (first, second):
        archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": first.settings(WRITE_PRIORITY=50),
                                         "zweitpraxis": second.settings(LABEL="Zweitpraxis", WRITE_PRIORITY=10)})
    client = program.login()
    patient = select(client, PATIENT)
    assert patient["source_count"] == 2
    assert images(client) == []

    # The default target is the second archive, so the image goes to its GUID; then one to the first.
    stored = []
    for source, archive, guid in (("", second, SECOND_GUID), ("orvanis", first, PATIENT.guid)):
        answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                             data={"source": source, "patient_id": patient["id"]}).json()
        assert answer["status"] == "saved", answer
        assert answer["path"].startswith(f"{answer['source']}::PENDING_IMPORT::{guid}\\")
        assert len(list((archive.import_folder / guid).rglob("*.dcm"))) == 1
        stored.append(answer)
    assert [answer["source"] for answer in stored] == ["zweitpraxis", "orvanis"]

    # The patient's lists hold the archives' own recordings only; each upload is still reached by its reference.
    assert images(client) == []
    for answer in stored:
        thumbnail = client.get("/patient/api/thumbnail", params={"path": answer["path"]})
        assert (thumbnail.status_code, thumbnail.headers["Content-Type"]) == (200, "image/jpeg")
        assert Image.open(io.BytesIO(thumbnail.content)).size == (32, 24)
        original = client.get("/patient/api/get_dicom_raw", params={"path": answer["path"]})
        assert (original.status_code, original.headers["Content-Type"]) == (200, "application/dicom")
        assert "Schulz" in str(pydicom.dcmread(io.BytesIO(original.content)).PatientName)
    assert client.get("/patient/galerie").status_code == 200

    # Nor does either archive's own record of the patient list an import, and the namesake sees none.
    for patient_id in ("zweitpraxis:1", "orvanis:1"):
        assert client.get(f"/patient/api/details/{patient_id}").json()["aufnahmen"] == []
    select(client, NAMESAKE)
    assert images(client) == []


PATIENT_CHANGED = {"error": "patient_changed",
                   "message": "Der ausgewählte Patient wurde inzwischen gewechselt. Bitte laden Sie die Seite neu."}


def test_an_upload_from_the_page_of_a_patient_no_longer_selected_stores_nothing(make_program, tmp_path):
    archive = orvanis_archive(tmp_path / "archive", PATIENT, NAMESAKE)
    client = selected(make_program(DATA_SOURCES={"orvanis": archive.settings()}))
    page_patient = select(client, PATIENT)["id"]
    # A second tab, or the practice software's sign-on in the same browser, selects the namesake.
    namesake = select(client, NAMESAKE)["id"]
    for sent in ({"patient_id": page_patient}, {}, {"patient_id": ""}, {"patient_id": page_patient.upper()},
                 {"patient_id": page_patient + " "}):
        answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                             data=sent)
        assert (answer.status_code, answer.json()) == (409, PATIENT_CHANGED), sent
        assert client.get("/aufnahme/api/write_targets", params=sent).status_code == (409 if sent else 200)
    assert not any(archive.import_folder.rglob("*.dcm"))

    answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                         data={"patient_id": namesake})
    assert answer.json()["status"] == "saved"
    (stored,) = archive.import_folder.rglob("*.dcm")
    assert stored.relative_to(archive.import_folder).parts[0] == NAMESAKE.guid
    assert str(pydicom.dcmread(stored).PatientName).startswith("Schulz") and "Hans" in str(
        pydicom.dcmread(stored).PatientName)


def body_head(path, length, cookies=""):
    return (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nCookie: {cookies}\r\nContent-Length: {length}\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\n\r\n").encode()


@pytest.mark.concurrent
def test_many_large_bodies_at_once_fill_neither_the_disk_nor_the_memory(make_program, archive, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    program = make_program(env={"TMPDIR": str(temporary)}, DATA_SOURCES={"orvanis": archive.settings()})
    for name in ("berta", "carl"):
        program.add_user(name)
    cookies = {name: "; ".join(f"{key}={value}" for key, value in selected(program, name).cookies.items())
               for name in ("admin", "berta", "carl")}
    peak_before = program.status("VmHWM")
    declared, sent = 1_500_000_000, 4 << 20

    with ExitStack() as stack:
        def connect(head):
            connection = stack.enter_context(socket.create_connection(("127.0.0.1", program.port), timeout=30))
            connection.sendall(head)
            return connection

        anonymous = [connect(body_head(path, declared)) for path in ("/login", "/aufnahme/api/upload") for _ in range(50)]
        for connection in anonymous:
            with connection.makefile("rb") as answer:
                assert answer.read().startswith(b"HTTP/1.1 413 ")

        # Two such bodies fit beside each other in what the server holds at once, but not both of one login: it
        # would hold more than its share. A third login's finds no room.
        uploads, first_lines = [], []
        for name in ("admin", "admin", "berta", "carl"):
            uploads.append(connect(body_head("/aufnahme/api/upload", declared, cookies[name])))
            first_lines.append(uploads[-1].recv(12))
        assert first_lines == [b"HTTP/1.1 100", b"HTTP/1.1 503", b"HTTP/1.1 100", b"HTTP/1.1 503"]
        admitted = [connection for connection, line in zip(uploads, first_lines) if line.endswith(b"100")]
        for connection in admitted:
            connection.sendall(b"x" * sent)
        # What has arrived of a body goes to a temporary file, but for its last half megabyte at most.
        wait_until(lambda: program.open_file_bytes(temporary) > len(admitted) * (sent - (512 << 10)),
                   "the bodies to be spooled")
        assert program.open_file_bytes(temporary) <= len(admitted) * sent
        assert program.status("VmHWM") - peak_before < 64 << 10
    wait_until(lambda: program.open_file_bytes(temporary) == 0, "the spooled bodies to be dropped")


def test_an_upload_goes_only_to_the_record_that_the_page_named(make_program, tmp_path):
    # A save since the page was made has put another archive in the place of the first. Its own numbering gives
    # another Schulz the same card number and birth date: the page's upload must not go to his record.
    first, second = (orvanis_archive(tmp_path / name, person) for name, person
                     in [("first", PATIENT), ("second", Person("Schulz", "Otto", PATIENT.birthday, PATIENT.card_id))])
    program = make_program(DATA_SOURCES={"orvanis": first.settings()})
    client = selected(program)
    (target,) = client.get("/aufnahme/api/write_targets").json()["targets"]
    assert program.login().post("/admin/api/data_sources/save", json={"orvanis": second.settings()}).json()["success"]
    answer = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png("red"), "image/png")},
                         data={"source": target["source"], "target_name": target["name"], "patient_id": client.patient_id})
    assert answer.status_code == 409 and answer.json()["error"] == "patient_changed", answer.json()
    assert not list(second.import_folder.rglob("*.dcm")) and not list(first.import_folder.rglob("*.dcm"))


def test_an_upload_that_a_stop_overtakes_is_answered_or_not_kept(make_program, tmp_path):
    # The body of 200 MB is in when the stop comes, and checking it takes a while: the image is filed only when the
    # page learns of it, or the user would file it again.
    archive = orvanis_archive(tmp_path / "archive", PATIENT)
    program = make_program(DATA_SOURCES={"orvanis": archive.settings(WRITE_PRIORITY=7)})
    client = selected(program)
    pixels = numpy.random.default_rng(5).integers(0, 4096, (10000, 10000), dtype=numpy.uint16)
    upload = radiographs.dicom(pixels, PATIENT)
    del pixels
    boundary = "grenze"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"patient_id\"\r\n\r\n{client.patient_id}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gross.dcm\"\r\n"
            "Content-Type: application/dicom\r\n\r\n").encode() + upload + f"\r\n--{boundary}--\r\n".encode()
    cookies = "; ".join(f"{name}={value}" for name, value in client.cookies.items())
    with socket.create_connection(("127.0.0.1", program.port)) as connection:
        connection.sendall(f"POST /aufnahme/api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookies}\r\n"
                           f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        program.stop()
        connection.settimeout(30)
        try:
            answer = b"".join(iter(lambda: connection.recv(1 << 16), b""))
        except ConnectionResetError:
            answer = b""
    filed = list((archive.import_folder / PATIENT.guid).rglob("*.dcm"))
    if answer.startswith(b"HTTP/1.1 200 "):
        assert len(filed) == 1
    else:
        assert filed == [], answer[:300]
