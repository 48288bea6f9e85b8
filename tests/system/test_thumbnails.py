"""Which answer the gallery gets for a thumbnail: the image, the placeholder for what is not there, or a refusal."""

import io
from datetime import date

import numpy
import pytest
from PIL import Image

from samples import dbswin, radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person

PATIENT = Person("Brandt", "Ilse", date(1961, 4, 5), "K-41")
PIXELS = (numpy.arange(48 * 32, dtype=numpy.uint16).reshape(32, 48) * 41 + 700)
PENDING = f"{PATIENT.guid}\\7A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D\\7A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D.dcm"


@pytest.fixture(scope="module")
def client(make_shared_program, tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(PATIENT)
    archive.add_recording(patient, "bild.tif", radiographs.encode(PIXELS, "TIFF"), radiographs.preview(PIXELS))
    archive.write_file(f"P_{patient}\\Preview\\foto.jpeg", radiographs.preview(PIXELS))
    pending = archive.import_folder.joinpath(*PENDING.split("\\"))
    pending.parent.mkdir(parents=True)
    pending.write_bytes(radiographs.dicom(PIXELS, PATIENT))
    (pending.parent / "bild.png").write_bytes(radiographs.encode(PIXELS, "PNG"))
    archive.database.close()
    program = make_shared_program(DATA_SOURCES={"orvanis": archive.settings()})
    client = program.login()
    client.placeholder = (program.executable.parent / "static/images/na.png").read_bytes()
    return client


IMAGE, PLACEHOLDER = "image", "placeholder"


@pytest.mark.parametrize("path, answer", [
    # The archive's own previews, by either separator and in any letter case, with or without the source key.
    (r"orvanis::P_1\Preview\bild.jpg", IMAGE),
    ("orvanis::P_1/Preview/bild.jpg", IMAGE),
    (r"orvanis::P_1\PREVIEW\BILD.JPG", IMAGE),
    (r"P_1\Preview\bild.jpg", IMAGE),
    # What is not there gets the placeholder: a missing preview, a preview not made yet, an unknown source.
    (r"orvanis::P_1\Preview\nichts.jpg", PLACEHOLDER),
    (r"orvanis::P_99\Preview\nichts.jpg", PLACEHOLDER),
    ("orvanis::GENERATE_LATER", PLACEHOLDER),
    ("orvanis::NA", PLACEHOLDER),
    (r"fremd::P_1\Preview\bild.jpg", PLACEHOLDER),
    # Previews are JPEG files named ".jpg"; any other file of the share is refused, whether or not it exists.
    (r"orvanis::P_1\bild.tif", 403),
    (r"orvanis::P_1\nichts.tif", 403),
    (r"orvanis::P_1\Preview\foto.jpeg", 403),
    # Nothing outside the patient folders of the share.
    (r"orvanis::..\P_1\Preview\bild.jpg", 403),
    (r"orvanis::P_1\..\..\Preview\bild.jpg", 403),
    (r"orvanis::C:\P_1\Preview\bild.jpg", 403),
    (r"orvanis::\\server\P_1\Preview\bild.jpg", 403),
    # Images still waiting in the import folder are drawn from their DICOM file.
    ("orvanis::PENDING_IMPORT::" + PENDING, IMAGE),
    ("orvanis::PENDING_IMPORT::" + PENDING.replace("\\", "/"), IMAGE),
    (f"orvanis::PENDING_IMPORT::{PATIENT.guid}\\nichts.dcm", PLACEHOLDER),
    (f"orvanis::PENDING_IMPORT::{PATIENT.guid}\\7A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D\\bild.png", 403),
    (r"orvanis::PENDING_IMPORT::..\PDATA\P_1\x.dcm", 403),
    (r"orvanis::PENDING_IMPORT::D:\x.dcm", 403),
])
def test_a_thumbnail_answers_the_image_the_placeholder_or_a_refusal(client, path, answer):
    reply = client.get("/patient/api/thumbnail", params={"path": path})
    if answer == IMAGE:
        assert (reply.status_code, reply.headers["Content-Type"]) == (200, "image/jpeg")
        assert reply.content[:2] == b"\xff\xd8"
    elif answer == PLACEHOLDER:
        assert (reply.status_code, reply.headers["Content-Type"], reply.content) == (200, "image/png",
                                                                                     client.placeholder)
    else:
        assert reply.status_code == answer


def halves(bright_side):
    """A radiograph that is bright on one side and dark on the other."""
    pixels = numpy.full((40, 60), 200, dtype=numpy.uint16)
    pixels[:, slice(None, 30) if bright_side == "left" else slice(30, None)] = 3900
    return pixels


def bright_side_of(jpeg):
    grey = numpy.asarray(Image.open(io.BytesIO(jpeg)).convert("L"), dtype=float)
    middle = grey.shape[1] // 2
    return "left" if grey[:, :middle].mean() > grey[:, middle:].mean() else "right"


def test_a_thumbnail_shows_the_recording_that_now_bears_its_name_also_after_a_restart(make_program, tmp_path):
    # A restored database files Otto Fremd's recordings under the names that Max Muster's had: one with the
    # preview that the database keeps, one without, which is drawn from the file.
    archive = dbswin.DbswinArchive(tmp_path / "archive")
    program = make_program(DATA_SOURCES={"dbswin": archive.settings()})
    program.stop()

    def file_recordings(person, bright_side):
        pnr = archive.add_patient(person)
        pixels = halves(bright_side)
        preview = dbswin.small_jpeg(pixels)
        archive.add_recording(pnr, radiographs.encode(pixels, "TIFF"), preview=preview, name="A.XTF")
        archive.add_recording(pnr, radiographs.encode(pixels, "TIFF"), name="B.XTF")
        return preview

    def thumbnails(person):
        """By name of the file: what the examination page and the practice software show."""
        browser, pvs = program.login(), program.api_client()
        row = browser.search(person.last_name)[0]
        browser.open_patient(row)
        recordings = browser.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]}).json()
        found = pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": person.card_id},
                                                         "lookup": {"source": "dbswin"}}).json()["patient"]
        media = pvs.post("/vdds/api/media/images", json={"patient_id": found["id"]}).json()
        shown = {}
        for recording in recordings["aufnahmen"]:
            answer = browser.get("/patient/api/thumbnail", params={"path": recording["path"]})
            assert answer.status_code == 200
            shown[recording["orig"][-5:], "page"] = answer.content
        for recording in media["aufnahmen"]:
            answer = pvs.get("/vdds/api/media/thumbnail", params={"path": recording["path"]})
            assert answer.status_code == 200
            shown[recording["orig"][-5:], "vdds"] = answer.content
        assert len(shown) == 4
        return shown

    def check(shown, preview, bright_side):
        for (name, route), content in shown.items():
            if name == "A.XTF":
                assert content == preview, route
            assert bright_side_of(content) == bright_side, (name, route)

    max_preview = file_recordings(Person("Muster", "Max", date(1970, 1, 2), "1"), "left")
    program.start()
    check(thumbnails(Person("Muster", "Max", date(1970, 1, 2), "1")), max_preview, "left")

    program.stop()
    archive.sql("DELETE FROM xrayvideo; DELETE FROM patient;")
    otto = Person("Fremd", "Otto", date(1950, 7, 8), "2")
    otto_preview = file_recordings(otto, "right")
    program.start()
    check(thumbnails(otto), otto_preview, "right")
