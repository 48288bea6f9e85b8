"""The sample practice as a new user meets it: every sample archive, with its stand-in servers, through the routes."""

import base64
import io
import json
import signal
import subprocess
from contextlib import contextmanager
from pathlib import Path
from urllib.parse import quote

import numpy
import pydicom
import pytest
from PIL import Image

import samples.__main__ as sample_runner
from samples import radiographs
from samples.people import Person, people
from tests.support.archives import unbound
from tests.support.program import (ARCHIVES_CONTACTED, BUILD, ROOT, Program, copy_program_folder, free_port, is_listening,
                                   wait_until)

MUELLER = people(1)[0]
# What the local Orvanis archive keeps under the path that the peer uses for the same patient.
DECOY = Person("Falsch", "Archiv", MUELLER.birthday, "9999")


def case_id(value):
    # A "::" in the id of a test would split this module between the workers of one run.
    return str(value).replace(":", "_")


@contextmanager
def sample_practice(folder, executable=BUILD / "bin" / "tavrinox"):
    """The sample practice, run the way scripts/run runs it."""
    program = Program(folder)
    runner = subprocess.Popen(["/usr/bin/python3", "-m", "samples", str(program.folder), str(executable), "-standalone"],
                              cwd=ROOT, stdin=subprocess.DEVNULL, stdout=open(program.folder / "console.log", "ab"),
                              stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: runner.poll() is not None
                   or (is_listening(program.port) and ARCHIVES_CONTACTED in program.console), "the sample practice", 300)
        assert runner.poll() is None, program.console[-8000:]
        yield program, runner
    finally:
        if runner.poll() is None:
            runner.send_signal(signal.SIGTERM)
            runner.wait(60)


@pytest.fixture(scope="module")
def practice(tmp_path_factory):
    with sample_practice(tmp_path_factory.mktemp("practice")) as (program, runner):
        decoy = program.folder / "archives" / "orvanis" / "PDATA" / f"P_{MUELLER.card_id}" / "0_original.dcm"
        decoy.parent.mkdir(exist_ok=True)
        decoy.write_bytes(radiographs.dicom(radiographs.intraoral(seed=7, size=(64, 48)), DECOY))
        decoy.with_name("0_preview.jpg").write_bytes(radiographs.preview(radiographs.intraoral(seed=7, size=(40, 30))))
        yield program, runner


@pytest.fixture(scope="module")
def client(practice):
    program, _ = practice
    client = program.login()
    row = merged_patient(client)
    assert client.post("/patient/api/set_active_patient", json=row).json() == {"status": "success"}
    return client


def merged_patient(client):
    [row] = [row for row in client.search(MUELLER.first_name) if row["karteinummer"] == MUELLER.card_id]
    return row


def recordings_of(client, source):
    details = client.get("/patient/api/details/" + quote(merged_patient(client)["id"])).json()
    return [record for record in details["aufnahmen"] if record["source"] == source]


def romexis_archive(practice, key):
    program, _ = practice
    return json.loads((program.folder / "archives" / key / "archive.json").read_text("utf-8"))


def test_a_new_user_sees_each_patient_merged_from_every_archive(practice, client):
    program, _ = practice
    row = merged_patient(client)
    assert set(row["sources"]) == {"orvanis", "dbswin", "romexis", "kestrova", "zweigpraxis"}
    assert (row["nachname"], row["geburtsdatum"]) == (MUELLER.last_name, f"{MUELLER.birthday:%d.%m.%Y}")
    # The peer's own patient id "orvanis:1001" is re-keyed once, and not confused with the local Orvanis patient.
    assert row["sources"]["zweigpraxis"] == "zweigpraxis:orvanis:1001"
    assert row["sources"]["orvanis"] != row["sources"]["zweigpraxis"].split(":", 1)[1]


@pytest.mark.parametrize("key", ["romexis", "kestrova"])
def test_romexis_images_are_those_of_the_patient_found(practice, client, key):
    archive = romexis_archive(practice, key)
    person_id = next(person["personId"] for person in archive["persons"] if str(person["externalId"]) == "1001")
    expected = {str(image["imageId"]) for image in archive["images"][str(person_id)]}
    recordings = recordings_of(client, key)
    assert {unbound(record["orig"]) for record in recordings} == {f"{key}::fullimage:{image_id}"
                                                                  for image_id in expected}
    for record in recordings:
        image_id = record["orig"].rsplit(":", 1)[1]
        original = client.get("/patient/api/get_dicom_raw", params={"path": record["orig"]})
        assert (original.status_code, original.headers["Content-Type"]) == (200, "image/png")
        assert original.content == base64.b64decode(archive["files"][image_id]["data"])
        thumbnail = client.get("/patient/api/thumbnail", params={"path": record["path"]})
        assert Image.open(io.BytesIO(thumbnail.content)).format == "JPEG"
        wrapped = pydicom.dcmread(io.BytesIO(client.get("/patient/api/get_dicom_raw", params={
            "path": record["orig"], "format": "dicom"}).content))
        assert str(wrapped.PatientName) == f"{MUELLER.last_name}, {MUELLER.first_name}"


@pytest.mark.parametrize("path, status", ids=case_id, argvalues=[
    ("romexis::fullimage:501", 200),
    ("kestrova::fullimage:1501", 200),
    # Each Romexis source answers only its own images: the numbers of the other one are not found.
    ("romexis::fullimage:1501", 404),
    ("kestrova::fullimage:501", 404),
    ("romexis::fullimage:", 404),
    ("romexis::fullimage:../501", 404),
])
def test_a_romexis_reference_reaches_only_its_own_source(client, path, status):
    assert client.get("/patient/api/get_dicom_raw", params={"path": path}).status_code == status


def test_the_peer_answers_its_patients_images_through_every_route(client):
    [record] = recordings_of(client, "zweigpraxis")
    assert unbound(record["orig"]) == r"zweigpraxis::orvanis::P_1001\0_original.dcm"
    assert record["viewer_capabilities"]["dicom"]["path"] == record["orig"]

    thumbnail = client.get("/patient/api/thumbnail", params={"path": record["path"]})
    assert Image.open(io.BytesIO(thumbnail.content)).format == "JPEG"
    shown = client.get("/patient/api/get_dicom_raw", params={"path": record["orig"], "format": "png"})
    assert Image.open(io.BytesIO(shown.content)).size == (320, 240)
    original = client.get("/patient/api/get_dicom_raw", params={"path": record["orig"], "mode": "dicom"})
    assert original.headers["Content-Type"] == "application/dicom"
    data = pydicom.dcmread(io.BytesIO(original.content))
    assert (str(data.PatientName), data.PatientID) == (f"{MUELLER.last_name}^{MUELLER.first_name}", "1001")
    numpy.testing.assert_array_equal(data.pixel_array, radiographs.intraoral(tooth=36, seed=0, size=(320, 240)))


@pytest.mark.parametrize("path, found", ids=case_id, argvalues=[
    # The peer's references, re-keyed once, are answered by the peer alone ...
    (r"zweigpraxis::orvanis::P_1001\0_original.dcm", "1001"),
    (r"zweigpraxis::orvanis::P_1001\0_preview.jpg", (120, 90)),
    # ... and without our prefix they are local ones, answered by the local archive of that key.
    (r"orvanis::P_1001\0_original.dcm", DECOY.card_id),
    (r"orvanis::P_1001\0_preview.jpg", (40, 30)),
])
def test_a_remote_reference_is_never_answered_by_a_local_archive_of_the_same_key(client, path, found):
    for _ in range(2):  # the second answer may come from a cache
        if path.endswith(".dcm"):
            answer = client.get("/patient/api/get_dicom_raw", params={"path": path, "mode": "dicom"})
            assert (answer.status_code, pydicom.dcmread(io.BytesIO(answer.content)).PatientID) == (200, found)
        else:
            answer = client.get("/patient/api/thumbnail", params={"path": path})
            assert (answer.status_code, Image.open(io.BytesIO(answer.content)).size) == (200, found)


@pytest.mark.parametrize("path, status", ids=case_id, argvalues=[
    (r"zweigpraxis::orvanis::P_1001\0_original.dcm", 200),
    # Only the reference re-keyed exactly once is the peer's.
    (r"zweigpraxis::zweigpraxis::orvanis::P_1001\0_original.dcm", 404),
    (r"zweigpraxis::P_1001\0_original.dcm", 404),
    (r"zweigpraxis::orvanis::P_1001\nichts.dcm", 404),
])
def test_the_peer_is_asked_for_exactly_the_reference_it_gave(client, path, status):
    assert client.get("/patient/api/get_dicom_raw", params={"path": path, "mode": "dicom"}).status_code == status


# Ctrl+C in a terminal and `kill -INT` from a script alike: the signal reaches the runner only, which passes it on.
@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_the_stand_in_servers_end_with_the_program(tmp_path, ending):
    with sample_practice(tmp_path) as (program, runner):
        check_that_all_end_together(program, runner, ending)


def test_a_configuration_beside_the_program_does_not_empty_the_sample_practice(tmp_path):
    folder = copy_program_folder(tmp_path / "bin")
    beside = folder / "config.json"
    beside.write_text('{"DATA_SOURCES": {}}')
    with sample_practice(tmp_path / "practice", folder / "tavrinox") as (program, runner):
        assert merged_patient(program.login())["karteinummer"] == MUELLER.card_id
        assert f"Konfiguration: {program.config_file}" in program.log
    assert beside.read_text() == '{"DATA_SOURCES": {}}'


def check_that_all_end_together(program, runner, ending):
    sources = program.config["DATA_SOURCES"]
    ports = [sources["romexis"]["PORT"], int(sources["zweigpraxis"]["BASE_URL"].rsplit(":", 1)[1]),
             int(sources["kestrova"]["KESTROVA_REPO_URL"].split(":")[2].split("/")[0])]
    assert all(is_listening(port) for port in ports)
    wait_until(lambda: bridges(program), "the bridge to start")
    runner.send_signal(ending)
    assert runner.wait(60) == 0, program.console[-8000:]
    assert not any(is_listening(port) for port in [program.port, *ports])
    assert "Traceback" not in program.console
    assert not bridges(program)


def bridges(program):
    """The command lines of the bridges that read this practice's archive."""
    vault = str(program.folder / "archives" / "kestrova" / "archive.json").encode()
    return [line for line in map(read, Path("/proc").glob("[0-9]*/cmdline")) if vault in line]


def read(path):
    try:
        return path.read_bytes()
    except OSError:
        return b""


def test_what_the_program_keeps_on_disk_is_for_its_own_account_alone(practice, client):
    program, _ = practice
    for record in recordings_of(client, "kestrova"):
        assert client.get("/patient/api/thumbnail", params={"path": record["path"]}).status_code == 200
    copies = Path(program.config["DATA_SOURCES"]["dbswin"]["EMBEDDED_COPY_DIR"])
    # The test wrote the configuration; everything else in the data directory is the program's.
    written = [path for path in [*program.data.rglob("*"), copies, *copies.rglob("*")]
               if path.name not in ("config.json", "secrets.json")]
    assert {path.name for path in written} >= {"logs", "Service.log", "cache", "thumbnails", "certs", "Kestrova-0.2.1.jar", "users.db"}
    assert any(path.suffix == ".FDB" for path in copies.iterdir()) and len(list(program.data.glob("cache/**/*.jpg")))
    open_to_others = {str(path.relative_to(path.parents[1])): oct(path.stat().st_mode & 0o777) for path in written
                      if path.stat().st_mode & 0o077}
    assert not open_to_others


# A program that starts slowly: it makes its certificate authority and listens once it is let go.
SLOW_PROGRAM = """#!/usr/bin/python3
import os, pathlib, socket, sys, time
data = pathlib.Path(os.environ["PROGRAMDATA"]) / "Orvanis 4 Web"
gate = pathlib.Path(sys.argv[1])
(gate / "waiting").touch()
while not (gate / "go").exists():
    time.sleep(0.05)
(data / "certs").mkdir()
(data / "certs" / "ca.crt").write_text("authority")
with socket.create_server(("127.0.0.1", int(sys.argv[2]))) as server:
    while True:
        server.accept()[0].close()
"""


def test_the_runner_says_where_to_log_in_once_the_program_listens_and_its_authority_is_there(tmp_path):
    folder, gate, program_folder = tmp_path / "data", tmp_path / "gate", tmp_path / "bin"
    for path in (gate, program_folder, folder / "Orvanis 4 Web"):
        path.mkdir(parents=True)
    # The samples count as made, and none of them is configured, so no stand-in server starts.
    for key in sample_runner.SAMPLES:
        (folder / "archives" / key).mkdir(parents=True)
        (folder / "archives" / key / ".finished").touch()
    port = free_port()
    (folder / "Orvanis 4 Web" / "config.json").write_text(json.dumps({"SERVER": {"PORT": port}}))
    (program_folder / "slow.py").write_text(SLOW_PROGRAM)
    (program_folder / "slow.py").chmod(0o755)
    output = tmp_path / "runner.out"
    runner = subprocess.Popen(["/usr/bin/python3", "-m", "samples", folder, program_folder / "slow.py", gate, str(port)],
                              cwd=ROOT, stdin=subprocess.DEVNULL, stdout=open(output, "wb"),
                              stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: (gate / "waiting").exists(), "the program to start")
        assert "log in as" not in output.read_text()
        (gate / "go").touch()
        wait_until(lambda: "log in as" in output.read_text(), "the runner to say where to log in")
        assert f'Open https://localhost:{port}/ and log in as "admin".' in output.read_text()
    finally:
        runner.send_signal(signal.SIGTERM)
        runner.wait(60)
