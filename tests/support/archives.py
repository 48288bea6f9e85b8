"""Orvanis sample archives as several test modules make them."""
import os
import re
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta

import numpy

from samples import radiographs
from samples.orvanis import OrvanisArchive

# A small 12-bit radiograph whose every pixel differs from its neighbours.
RADIOGRAPH = numpy.arange(48 * 32, dtype=numpy.uint16).reshape(32, 48) * 29 + 700


def orvanis_archive(folder, *people):
    """A closed archive in `folder` with these patients and no recordings."""
    archive = OrvanisArchive(folder)
    for person in people:
        archive.add_patient(person)
    archive.database.close()
    return archive


def add_tiff_and_dicom(archive, patient, person, pixels=RADIOGRAPH):
    """Gives the patient `pixels` as a.tif with a preview, taken on 4 March 2025, and as b.dcm, taken on 3 March."""
    archive.add_recording(patient, "a.tif", radiographs.encode(pixels, "TIFF"), radiographs.preview(pixels),
                          taken=datetime(2025, 3, 4, 10, 0))
    archive.add_recording(patient, "b.dcm", radiographs.dicom(pixels, person), taken=datetime(2025, 3, 3, 9, 0))


def read_while_repointing(admin, key, archives, saves, readers, read_once):
    """Saves the data source `key` `saves` times, each time pointed at the next of `archives`, while each of `readers`
    calls `read_once(reader)` over and over: 1 for an answer it has checked, 0 for a refusal. Every reader must be
    answered. On a slow build every read during the saves may be refused, so once they end, back on the first
    archive, each reader asks up to five times more."""
    assert saves % len(archives) == 0, "the saves end on the first archive"
    done = threading.Event()

    def save_in_turn():
        try:
            for round in range(saves):
                entry = archives[(round + 1) % len(archives)].settings()
                assert admin.post("/admin/api/data_sources/save", json={key: entry}).json()["success"] is True
        finally:
            done.set()

    def keep_reading(reader):
        answered = 0
        while not done.is_set():
            answered += read_once(reader)
        return answered + max(read_once(reader) for _ in range(5))

    with ThreadPoolExecutor(1 + len(readers)) as pool:
        saving = pool.submit(save_in_turn)
        answered = [pool.submit(keep_reading, reader) for reader in readers]
        saving.result()
        assert all(each.result() for each in answered)


RECORDINGS = 120


def archive_of_one_patient(folder, person, seed):
    """Patient 1 with many large recordings P_1\\img<k>.tif of one noise picture, linked to spare the disk, each with
    a large preview; with a recording whose file is missing, and an unreadable file waiting for import."""
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(person)
    noise = numpy.random.default_rng(seed).integers(0, 65535, (1100, 1100), dtype=numpy.uint16)
    files = archive.share / "P_1"
    archive.write_file(r"P_1\img.tif", radiographs.encode(noise, "TIFF"))
    archive.write_file(r"P_1\Preview\img.jpg", radiographs.encode(noise >> 8, "JPEG", quality=95))
    for k in range(RECORDINGS):
        os.link(files / "img.tif", files / f"img{k}.tif")
        os.link(files / "Preview/img.jpg", files / f"Preview/img{k}.jpg")
        archive.add_recording(patient, f"img{k}.tif", taken=datetime(2025, 1, 1, 8, 0) + timedelta(minutes=k),
                              PreviewFilePath=rf"P_1\Preview\img{k}.jpg")
    archive.add_recording(patient, "gone.tif", taken=datetime(2024, 1, 1, 8, 0))
    archive.import_folder.joinpath("unreadable.dcm").write_bytes(b"no DICOM at all")
    archive.database.close()
    return archive, noise


def unbound(text):
    """An id or a reference without the tags of the archives' state that the program binds it to."""
    return re.sub(r"^[0-9a-f]{12}(\.[0-9a-f]{12})*\|", "", text)
