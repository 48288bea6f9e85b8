"""A DBSWIN archive served by the running program."""

import hashlib
import html
import re
import socket

import pytest

from samples import dbswin, radiographs
from samples.people import people
from tests.support.archives import RADIOGRAPH
from tests.support.program import wait_until


@pytest.fixture
def archive(tmp_path):
    return dbswin.DbswinArchive(tmp_path / "archive")


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_the_sample_archive_opens_on_a_private_copy_and_stays_untouched(make_program, tmp_path):
    folder = tmp_path / "sample"
    folder.mkdir()
    settings = dbswin.build_sample(folder)
    database = folder / "DBSData" / "Pr1" / "Database" / "DUERRDBSWIN.FDB"
    before = digest(database)

    program = make_program(DATA_SOURCES={"dbswin": settings})
    wait_until(lambda: "Datenquelle DBSWIN verbunden. Mode=embedded, DB=" in program.log, "the archive to connect")
    copies = list((folder / "Kopie").glob("DUERRDBSWIN.*.FDB"))
    assert len(copies) == 1 and str(copies[0]) in program.log

    # Saves that leave the database and the copy folder as they are keep the copy.
    admin = program.login()
    for label in ("Praxis", "Praxis Süd"):
        answer = admin.post("/admin/api/data_sources/save", json={"dbswin": {**settings, "LABEL": label}})
        assert answer.status_code == 200, answer.text
        assert list((folder / "Kopie").glob("DUERRDBSWIN.*")) == copies
    program.stop()
    assert digest(database) == before


def test_an_archive_that_cannot_be_opened_only_loses_its_source(make_program, archive):
    settings = archive.settings(UID=None, EMBEDDED_COPY_DIR="")
    del settings["UID"]
    program = make_program(DATA_SOURCES={"dbswin": settings})
    wait_until(lambda: "Datenquelle DBSWIN nicht erreichbar: Einstellung fehlt: UID" in program.log, "the failure")
    assert program.client().get("/unknown").status_code == 404


def test_a_login_that_may_not_read_the_patients_cannot_read_and_fails_its_connection_test(make_program, archive):
    archive.add_patient(people(1)[0])
    # The tables belong to another user; a login without rights on them reaches the database all the same.
    reader = archive.settings(UID="LESER", PWD="Zugang-7f3", LABEL="Praxis")
    program = make_program(DATA_SOURCES={"dbswin": reader})
    refusal = "no permission for SELECT access to TABLE PATIENT"
    wait_until(lambda: "Datenquelle DBSWIN nicht erreichbar: kann nicht lesen: " in program.log, "the first contact")
    admin = program.login()
    assert "Praxis: kann nicht lesen: " in html.unescape(admin.get("/patient/").text)
    settings_page = admin.get("/admin/settings").text
    line = re.search(r'<span class="source-name">Praxis</span>\s*<span class="state-off">([^<]*)</span>', settings_page)
    assert line and line.group(1).startswith("kann nicht lesen: ") and refusal in line.group(1), settings_page

    tested = admin.post("/admin/api/data_sources/test/dbswin", json=reader).json()
    assert tested["success"] is False
    assert tested["message"].startswith("Verbunden, aber kann nicht lesen: ") and refusal in tested["message"]
    owner = admin.post("/admin/api/data_sources/test/dbswin", json=archive.settings(LABEL="Praxis")).json()
    assert owner["success"] is True, owner


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# The reason in German, and the driver's own words after it in brackets for whoever looks further.
@pytest.mark.parametrize("breakage, reason, driver_text", [
    ("no server", "Der Datenbankserver ist nicht erreichbar (", "Unable to complete network request"),
    ("no database", "Die Datei ist keine Firebird-Datenbank (", "not a valid database"),
])
def test_database_errors_are_told_in_german_with_the_drivers_text(make_program, archive, breakage, reason, driver_text):
    settings = archive.settings(EMBEDDED_COPY_DIR="")
    if breakage == "no server":
        archive.write_ini(server=f"127.0.0.1/{closed_port()}")
        settings["MODE"] = "server"
    else:
        archive.database_file.write_bytes(b"kein Firebird" * 1000)
    program = make_program()
    tested = program.login().post("/admin/api/data_sources/test/dbswin", json=settings).json()
    assert tested["success"] is False
    assert reason in tested["message"] and driver_text in tested["message"], tested["message"]


# Paths that leave the archive, asked by the viewer and by the practice software.
@pytest.mark.parametrize("path", [r"DBSWIN::XTF::..\..\Database\DUERRDBSWIN.FDB", r"DBSWIN::XTF::C:\Windows\win.ini",
                                  r"DBSWIN::XTF::\\server\share\a.jpg"], ids=["climbing", "drive", "share"])
def test_a_path_outside_the_archive_is_refused_with_one_warning(make_program, tmp_path, path):
    folder = tmp_path / "sample"
    folder.mkdir()
    program = make_program(DATA_SOURCES={"dbswin": dbswin.build_sample(folder)})
    wait_until(lambda: "Datenquelle DBSWIN verbunden." in program.log, "the archive to connect")
    viewer, practice_software = program.login(), program.api_client()
    for client, route in [(viewer, "/patient/api/get_dicom_raw"), (viewer, "/patient/api/get_dicom_metadata"),
                          (practice_software, "/vdds/api/media/image")]:
        logged = program.log
        assert client.get(route, params={"path": "dbswin::" + path}).status_code == 403, route
        added = program.log[len(logged):].splitlines()
        assert [line for line in added if " WARNING " in line or " ERROR " in line] == [
            next(line for line in added if "Zugriff verweigert: Pfad außerhalb des DBSWIN-Archivs" in line)], route


def test_a_link_that_leads_out_of_the_practice_folder_is_refused_and_logged_once(make_program, archive, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    tiff = radiographs.encode(RADIOGRAPH, "TIFF")
    (outside / "B.XTF").write_bytes(tiff)
    images = archive.practice_folder / "XrayImg"
    (images / "A.XTF").write_bytes(tiff)
    program = make_program(DATA_SOURCES={"dbswin": archive.settings()})
    wait_until(lambda: "Datenquelle DBSWIN verbunden." in program.log, "the archive to connect")
    (images / "LINK.XTF").symlink_to(program.config_file)
    (images / "Fremd").symlink_to(outside, target_is_directory=True)
    (images / "SAME.XTF").symlink_to("A.XTF")
    viewer, practice_software = program.login(), program.api_client()
    routes = [(viewer, "/patient/api/get_dicom_raw"), (viewer, "/patient/api/get_dicom_metadata"),
              (viewer, "/patient/api/thumbnail"), (practice_software, "/vdds/api/media/image")]
    for client, route in routes:
        for reference in [r"XrayImg\LINK.jpg", r"XrayImg\Fremd\B.jpg"]:
            answer = client.get(route, params={"path": "dbswin::DBSWIN::XTF::" + reference})
            assert answer.status_code == 403, (route, reference)
        answer = client.get(route, params={"path": r"dbswin::DBSWIN::XTF::XrayImg\SAME.jpg"})
        assert answer.status_code == 200, route
    for link in [images / "LINK.XTF", images / "Fremd" / "B.XTF"]:
        assert len([line for line in program.log.splitlines()
                    if "Verknüpfung verweigert" in line and f"{link} -> " in line]) == 1, link
