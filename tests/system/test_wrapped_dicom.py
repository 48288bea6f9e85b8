"""Raster recordings exported as DICOM, as the archive of a practice that receives them takes them: a real Orthanc
stores them, and pydicom reads them."""

import io
import zipfile
from datetime import date, datetime

import pydicom
import pytest
from pydicom.uid import UID

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.archives import RADIOGRAPH
from tests.support.orthanc import Orthanc

SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"

# His number is his alone, in both archives that hold him.
JOERG = Person("Müller", "Jörg", date(1970, 1, 2), "K-7")
# Twins under one number.
TAIKI = Person("佐藤", "タイキ", date(2015, 6, 1), "4711")
KENTA = Person("佐藤", "ケンタ", date(2015, 6, 1), "4711")
NAMENLOS = Person("Ohne", "Nummer", date(1990, 1, 1))
# Ben's number is Anna's in the branch, who is another person.
BEN = Person("Weiß", "Ben", date(2010, 1, 1), "1001")
ANNA = Person("Weiß", "Anna", date(2012, 2, 2), "1001")
PERSONS = [JOERG, TAIKI, KENTA, NAMENLOS, BEN, ANNA]


def add_recordings(archive, person):
    """a.tif and c.jpg, with pixels of the person's own."""
    pixels = RADIOGRAPH + 40 * PERSONS.index(person)
    patient = archive.add_patient(person)
    archive.add_recording(patient, "a.tif", radiographs.encode(pixels, "TIFF"), radiographs.preview(pixels),
                          taken=datetime(2025, 3, 4, 10, 0))
    archive.add_recording(patient, "c.jpg", radiographs.encode(pixels, "JPEG", quality=95),
                          taken=datetime(2025, 3, 3, 10, 0))


@pytest.fixture(scope="module")
def program(make_shared_program, tmp_path_factory):
    practice, branch = (OrvanisArchive(tmp_path_factory.mktemp(name)) for name in ("praxis", "filiale"))
    for person in (JOERG, TAIKI, KENTA, NAMENLOS, BEN):
        add_recordings(practice, person)
    for person in (JOERG, ANNA):
        add_recordings(branch, person)
    for archive in (practice, branch):
        archive.database.close()
    return make_shared_program(DATA_SOURCES={"praxis": practice.settings(LABEL="Praxis"),
                                             "filiale": branch.settings(LABEL="Filiale")})


@pytest.fixture(scope="module")
def orthanc(tmp_path_factory):
    with Orthanc(tmp_path_factory.mktemp("orthanc")) as orthanc:
        yield orthanc


def exported(program, person):
    """The DICOM files of an export of all the person's recordings, made from the patient's page."""
    client = program.login()
    row, = [row for row in client.search(person.last_name) if row["vorname"] == person.first_name]
    client.open_patient(row)
    recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    images = [{"id": r["orig"], "original": "/patient/api/get_dicom_raw?path=" + r["orig"], "label": r["typ"]}
              for r in recordings]
    answer = client.post("/ausgabe/api/export-zip", json={"patient_id": row["id"], "images": images,
                                                         "image_format": "dicom"})
    assert answer.status_code == 200, answer.text
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        files = [archive.read(name) for name in archive.namelist()]
    assert len(files) == len(recordings) >= 2, [r["orig"] for r in recordings]
    return row, files


def test_a_wrapped_recording_is_stored_by_a_pacs_under_the_patients_own_number(program, orthanc):
    patient_ids = {}
    for person in PERSONS:
        row, files = exported(program, person)
        for content in files:
            dataset = pydicom.dcmread(io.BytesIO(content))
            assert dataset.SOPClassUID == dataset.file_meta.MediaStorageSOPClassUID == SECONDARY_CAPTURE
            assert dataset.SOPInstanceUID == dataset.file_meta.MediaStorageSOPInstanceUID
            for uid in (dataset.SOPInstanceUID, dataset.StudyInstanceUID, dataset.SeriesInstanceUID):
                assert UID(uid).is_valid, uid
            assert len({dataset.SOPInstanceUID, dataset.StudyInstanceUID, dataset.SeriesInstanceUID}) == 3
            # pydicom decodes the names by the character set that the file declares.
            assert dataset.SpecificCharacterSet in ("ISO_IR 100", "ISO_IR 192")
            assert str(dataset.PatientName) == f"{person.last_name}, {person.first_name}"

            status, stored = orthanc.store(content)
            assert status == 200 and stored["Status"] == "Success", stored
            tags = orthanc.get(f"/instances/{stored['ID']}/simplified-tags")
            assert tags["PatientName"] == f"{person.last_name}, {person.first_name}"
            assert tags["SOPInstanceUID"] == dataset.SOPInstanceUID
            patient_ids.setdefault(person, set()).add(tags["PatientID"])
        assert len(patient_ids[person]) == 1, (person, patient_ids[person])
        patient_id, = patient_ids[person]
        assert 0 < len(patient_id) <= 64 and "registry" not in patient_id and "|" not in patient_id, patient_id
        assert patient_id not in row["id"] and row["id"].split("|")[-1] not in patient_id

    assert patient_ids[JOERG] == {"K-7"}
    for person in (TAIKI, KENTA, BEN, ANNA):
        assert patient_ids[person] != {person.card_id}, f"{person} shares the number with another person"
    # Each person is a patient of their own in the receiving archive, and every recording is there.
    assert len({id for ids in patient_ids.values() for id in ids}) == len(PERSONS)
    assert len(orthanc.get("/patients")) == len(PERSONS)
    assert len(orthanc.get("/instances")) == 2 * len(PERSONS) + 2  # Jörg's recordings of both archives

    # The text that stands for a person's number is theirs for good: a restart, and the next export, give it again.
    program.stop()
    program.start()
    for person in (TAIKI, NAMENLOS, BEN):
        _, files = exported(program, person)
        assert {pydicom.dcmread(io.BytesIO(content)).PatientID for content in files} == patient_ids[person]

