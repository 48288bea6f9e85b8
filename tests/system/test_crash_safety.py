"""A program killed in the middle of its writes, or one that meets a full disk, leaves every file whole.

Settings, secrets, thumbnail cache entries and imports each hold either their old or their new content, and
no partial upload lies in the import folder, where the archive would take it over.
"""

import functools
import io
import json
import os
import random
import subprocess
import threading
from datetime import date
from pathlib import Path

import numpy
import pydicom
import pytest
from PIL import Image

from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.program import wait_until

PATIENT = Person("Schulz", "Erika", date(1975, 8, 9), "K-31")
IMAGES = 40
FORM = {
    "data_sources_json": "", "server_port": "", "app_secret": "", "voice_port": "8765", "mail_enabled": "on",
    "mail_smtp_host": "127.0.0.1", "mail_smtp_port": "587", "mail_username": "praxis", "mail_password": "",
    "mail_sender_name": "Praxis", "mail_sender": "praxis@example.org", "log_level": "WARNING", "log_bytes": "20480",
    "log_count": "3",
}


def jpeg(seed):
    noise = numpy.random.default_rng(seed).integers(0, 256, (600, 800), dtype=numpy.uint8)
    buffer = io.BytesIO()
    Image.fromarray(noise).save(buffer, "JPEG", quality=95)
    return buffer.getvalue()


def png(seed):
    buffer = io.BytesIO()
    Image.fromarray(numpy.random.default_rng(seed).integers(0, 256, (240, 320), dtype=numpy.uint8)).save(buffer, "PNG")
    return buffer.getvalue()


def make_archive(folder):
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(PATIENT)
    for number in range(IMAGES):
        archive.write_file(f"P_{patient}\\Preview\\bild{number}.jpg", jpeg(number))
    archive.database.close()
    archive.patient = patient
    return archive


def selected(program):
    client = program.login()
    row = client.search(PATIENT.last_name)[0]
    client.open_patient(row)
    client.patient_id = row["id"]
    return client


def settings_form(program, archive, round):
    entry = json.dumps({"orvanis": archive.settings(LABEL=f"Orvanis {round}")})
    return {**FORM, "server_port": str(program.port), "data_sources_json": entry, "mail_password": f"kennwort-{round}",
            "log_count": str(round % 9 + 1)}


def save_settings(client, program, archive, round):
    archive.settings = functools.partial(archive.settings, IMPORT_PATH=str(archive.import_folder))
    return client.post("/admin/settings/save", data=settings_form(program, archive, round), timeout=30)


def upload(client, round):
    return client.post("/aufnahme/api/upload", files={"file": ("kamera.png", png(round), "image/png")},
                       data={"patient_id": client.patient_id}, timeout=30)


def thumbnail(client, archive, round):
    return client.get("/patient/api/thumbnail", timeout=30,
                      params={"path": f"orvanis::P_{archive.patient}\\Preview\\bild{round % IMAGES}.jpg"})


def keep_working(work, stop):
    """Runs `work(round)` from three threads until `stop` is set, and returns the rounds that were answered."""
    answered = []

    def run(first):
        for round in range(first, 100000, 3):
            if stop.is_set():
                return
            try:
                if work(round).status_code in (200, 302):
                    answered.append(round)
            except OSError:
                return

    threads = [threading.Thread(target=run, args=(first,)) for first in range(3)]
    for thread in threads:
        thread.start()
    return answered, threads


def temporary_files(folder):
    return [path for path in Path(folder).rglob("*") if path.is_file() and ".tmp" in path.name]


def check_whole(program, archive):
    """Every file that a killed write could have left is whole, and no partial import remains."""
    config = json.loads(program.config_file.read_text("utf-8"))
    stored_secrets = json.loads(program.secrets_file.read_text("utf-8"))
    assert config["DATA_SOURCES"]["orvanis"]["LABEL"].startswith("Orvanis")
    assert isinstance(stored_secrets, dict)
    for entry in program.data.rglob("thumbnails/*"):
        if entry.is_file() and ".tmp" not in entry.name:
            Image.open(entry).load()  # a truncated JPEG fails here
    for path in archive.import_folder.rglob("*"):
        if any(part.startswith(".") for part in path.relative_to(archive.import_folder).parts):
            continue  # staged, and no patient's
        if path.is_file():
            assert path.suffix == ".dcm", f"a partial import lies in the import folder: {path}"
            assert pydicom.dcmread(path).pixel_array.shape == (240, 320)
            assert path.parent.name == path.stem and path.parent.parent.name == PATIENT.guid
        else:
            assert path.name == PATIENT.guid or any(path.iterdir()), f"an empty import folder remains: {path}"


@pytest.mark.parametrize("work", ["settings", "imports", "thumbnails"])
def test_a_program_killed_while_it_writes_leaves_each_file_old_or_new(make_program, tmp_path, work):
    archive = make_archive(tmp_path / "archive")
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    chosen = random.Random(work)
    for kill in range(4):
        if work == "settings":
            client = program.login()
            do = lambda round: save_settings(client, program, archive, kill * 1000 + round)
        else:
            client = selected(program)
            do = (lambda round: upload(client, round)) if work == "imports" else (
                lambda round: thumbnail(client, archive, kill * 7 + round))
        stop = threading.Event()
        answered, threads = keep_working(do, stop)
        wait_until(lambda: len(answered) >= 2, "the first answers")
        threading.Event().wait(chosen.uniform(0, 0.3))
        program.kill()
        stop.set()
        for thread in threads:
            thread.join(60)
        check_whole(program, archive)
        if work == "settings":
            assert program.config["LOGGING"]["BACKUP_COUNT"] in {round % 9 + 1 for round in range(9)}
            # What a kill in the middle of writing either file would have left.
            for saved in (program.config_file, program.secrets_file):
                saved.with_name(saved.name + ".0badf00d.tmp").write_text("{")
        program.start()
    # The program starts from what the kills left, and its next write succeeds.
    if work == "settings":
        assert save_settings(program.login(), program, archive, 1).status_code == 302
        assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Orvanis 1"
    assert not [path for path in temporary_files(archive.import_folder / PATIENT.guid)]
    assert not temporary_files(program.data / "cache"), "a start leaves what a killed write began"
    for saved in (program.config_file, program.secrets_file):
        assert not list(saved.parent.glob(saved.name + ".*.tmp")), "a start leaves what a killed save began"


def fill(folder):
    """Fills the file system of `folder` until it takes no more byte."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    filler.write(b"\0" * size)
            except OSError:
                pass


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 16 MB, mounted for this test alone."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(disk)], check=True)
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def test_a_full_disk_refuses_writes_and_keeps_every_file_whole(make_program, tmp_path, small_disk):
    archive = make_archive(tmp_path / "archive")
    archive.import_folder = small_disk / "Import"
    archive.import_folder.mkdir()
    program = make_program(start=False, DATA_SOURCES={"orvanis": archive.settings(IMPORT_PATH=str(archive.import_folder))})
    program.data = small_disk / "Orvanis 4 Web"
    (small_disk / "Orvanis 4 Web").mkdir()
    for name in ("config_file", "secrets_file"):
        moved = program.data / getattr(program, name).name
        moved.write_bytes(getattr(program, name).read_bytes())
        setattr(program, name, moved)
    program.env["PROGRAMDATA"] = str(small_disk)
    program.start()
    admin = program.login()
    assert save_settings(admin, program, archive, 1).status_code == 302
    client = selected(program)
    before = {path: path.read_bytes() for path in (program.config_file, program.secrets_file)}
    fill(small_disk)

    saved = save_settings(admin, program, archive, 2)
    assert saved.status_code in (302, 500)
    assert upload(client, 1).status_code >= 400
    for round in range(IMAGES // 2):
        assert thumbnail(client, archive, round).status_code == 200
    assert {path: path.read_bytes() for path in before} == before
    check_whole(program, archive)
    assert not temporary_files(small_disk)
    assert not list(archive.import_folder.rglob("*.dcm"))

    # Once there is room again, the same program writes as before.
    (small_disk / "filler").unlink()
    assert save_settings(admin, program, archive, 3).status_code == 302
    assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Orvanis 3"
    assert upload(client, 2).json()["status"] == "saved"
    check_whole(program, archive)


def test_a_patient_who_cannot_be_opened_does_not_leave_the_previous_one_selected(make_program, tmp_path):
    # Seen under load while the archive's database was away: the list answered, the opening did not.
    archive = make_archive(tmp_path / "archive")
    client = selected(make_program(DATA_SOURCES={"orvanis": archive.settings()}))
    assert upload(client, 1).json()["status"] == "saved"
    assert client.get("/aufnahme/").status_code == 200
    assert client.get("/patient/recent/open/orvanis:999999").headers["Location"] == "/"
    # The pages that need a selected patient send the user back to choose one.
    assert client.get("/aufnahme/").status_code == 302
    assert not client.get("/patient/api/get_active_patient_images").json().get("aufnahmen")
