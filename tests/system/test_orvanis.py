"""The archive source in the running program: loaded by its type and checked against its database."""

import html
import re
import socket
import sqlite3
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlencode

import pytest

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import people
from tests.support.archives import RADIOGRAPH
from tests.support.program import ADMIN_PASSWORD, wait_until


def test_each_archive_is_checked_against_its_own_database(make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(people(1)[0])
    reachable = archive.settings()
    unreachable = archive.settings(DATABASE={**reachable["DATABASE"], "DRIVER": "Kein Treiber"})

    program = make_program(DATA_SOURCES={"praxis": reachable, "filiale": unreachable})
    wait_until(lambda: "Healthcheck Orvanis fehlgeschlagen" in program.log, "the check of the unreachable archive")
    program.stop()
    # The archive that is down is checked again soon, so it may fail more than once; the other never fails.
    failed = [line for line in program.log.splitlines() if "Healthcheck Orvanis fehlgeschlagen" in line]
    assert failed and all("Kein Treiber" in line for line in failed), failed
    assert "konnte nicht" not in program.log


def test_a_path_without_its_source_is_served_only_when_one_archive_claims_it(make_program, tmp_path):
    archives, files = [], []
    for index, person in enumerate(people(2)):
        archive = OrvanisArchive(tmp_path / f"archive{index}")
        pixels = RADIOGRAPH + index * 100
        archive.add_recording(archive.add_patient(person), "a.tif", radiographs.encode(pixels, "TIFF"),
                              radiographs.preview(pixels))
        archives.append(archive)
        files.append(archive.share.joinpath("P_1", "a.tif").read_bytes())
    unreachable = archives[1].settings(DATABASE={**archives[1].settings()["DATABASE"], "DRIVER": "Kein Treiber"})
    program = make_program(DATA_SOURCES={"praxis": archives[0].settings(), "filiale": archives[1].settings()})
    client = program.login()
    placeholder = (program.executable.parent / "static/images/na.png").read_bytes()

    def image(path):
        answer = client.get("/patient/api/get_dicom_raw", params={"path": path})
        return answer.content if answer.status_code == 200 else answer.status_code

    def thumbnail(path):
        answer = client.get("/patient/api/thumbnail", params={"path": path})
        assert answer.status_code == 200
        return "placeholder" if answer.content == placeholder else "preview"

    assert [image(r"praxis::P_1\a.tif"), image(r"filiale::P_1\a.tif")] == files
    assert image(r"P_1\a.tif") == 404
    assert thumbnail(r"P_1\Preview\a.jpg") == "placeholder"
    assert thumbnail(r"filiale::P_1\Preview\a.jpg") == "preview"
    assert client.get("/patient/api/get_dicom_metadata", params={"path": r"P_1\a.tif"}).status_code == 404
    claimed = "passt zu mehreren Datenquellen (praxis, filiale): P_1\\"
    assert program.log.count(claimed) == 3

    # An archive that is down still claims its images; the other does not answer for them meanwhile.
    admin = program.login()
    answer = admin.post("/admin/api/data_sources/save", json={"praxis": archives[0].settings(), "filiale": unreachable})
    assert answer.json()["success"] is True
    assert image(r"P_1\a.tif") == 404
    assert thumbnail(r"P_1\Preview\a.jpg") == "placeholder"
    assert program.log.count(claimed) == 5

    answer = admin.post("/admin/api/data_sources/save", json={"praxis": archives[0].settings(),
                                                              "filiale": {**unreachable, "ENABLED": False}})
    assert answer.json()["success"] is True
    assert image(r"P_1\a.tif") == files[0]
    assert thumbnail(r"P_1\Preview\a.jpg") == "preview"
    assert program.log.count(claimed) == 5


# The reason in German, and the driver's own words after it in brackets for whoever looks further.
@pytest.mark.parametrize("breakage, message, driver_text", [
    ("no driver", "Der ODBC-Treiber ist nicht installiert (", "Kein Treiber"),
    ("no folder", "Die Verbindung zur Datenbank ist fehlgeschlagen (", "connect failed"),
    ("no file", "Die Verbindung zur Datenbank ist fehlgeschlagen (", "connect failed"),
    ("no tables", "Verbunden, aber kann nicht lesen: Datenbankfehler (", "no such table"),
])
def test_the_connection_test_tells_database_errors_in_german_with_the_drivers_text(make_program, tmp_path, breakage,
                                                                                   message, driver_text):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(people(1)[0])
    program = make_program(DATA_SOURCES={"praxis": archive.settings()})
    sqlite3.connect(tmp_path / "leer.db").close()
    database = {**archive.settings()["DATABASE"], **{
        "no driver": {"DRIVER": "Kein Treiber"},
        "no folder": {"DATABASE": str(tmp_path / "fehlt" / "archive.db")},
        "no file": {"DATABASE": str(tmp_path / "fehlt.db")},
        "no tables": {"DATABASE": str(tmp_path / "leer.db")},
    }[breakage]}
    tested = program.login().post("/admin/api/data_sources/test/filiale",
                                  json=archive.settings(DATABASE=database)).json()
    assert tested["success"] is False
    assert tested["message"].startswith(message) and driver_text in tested["message"], tested["message"]
    # A path typed wrong makes no database of its own where the practice keeps its files.
    assert not (tmp_path / "fehlt.db").exists()


def status_line(client):
    """The lines of the status bar's archive icon, by source name."""
    title = re.search(r'id="data-source-status"[^>]*title="([^"]*)"', client.get("/patient/").text).group(1)
    return dict(line.split(": ", 1) for line in html.unescape(title).splitlines() if line)


def test_an_archive_that_another_program_holds_cannot_read_and_leaves_the_search_to_the_others(make_program, tmp_path):
    praxis, filiale = (OrvanisArchive(tmp_path / name) for name in ("praxis", "filiale"))
    patient = people(1)[0]
    for archive in (praxis, filiale):
        archive.add_patient(patient)
    both, others = [["filiale", "praxis"]], [["filiale"]]

    def sources_found():
        return [sorted(row["sources"]) for row in client.search(patient.last_name)]

    # Another program holds the whole database from before the start: the first contact keeps to the archive's
    # own time-out, though the driver would wait 100 s.
    praxis.database.execute("BEGIN EXCLUSIVE")
    program = make_program(DATA_SOURCES={
        "praxis": praxis.settings(LABEL="Praxis", TIMEOUT=2),
        "filiale": filiale.settings(LABEL="Filiale"),
    })
    client = program.login()
    wait_until(lambda: status_line(client)["Praxis"].startswith("kann nicht lesen: "), "the first contact", 30)
    assert status_line(client)["Praxis"].startswith("kann nicht lesen: Datenbankfehler (")
    assert "database is locked" in status_line(client)["Praxis"]
    assert status_line(client)["Filiale"] == "verbunden"
    assert sources_found() == others
    praxis.database.execute("COMMIT")
    wait_until(lambda: sources_found() == both, "a check that reads")

    # A search that cannot read leaves the archive out at once, and a check that cannot read keeps it out.
    praxis.database.execute("BEGIN EXCLUSIVE")
    try:
        assert sources_found() == others
        assert status_line(client)["Praxis"].startswith("kann nicht lesen: ")
        checks = program.log.count("Healthcheck Orvanis fehlgeschlagen: kann nicht lesen: ")
        wait_until(lambda: program.log.count("Healthcheck Orvanis fehlgeschlagen: kann nicht lesen: ") > checks,
                   "a check while the database is held")
        assert sources_found() == others
        assert "database is locked" in status_line(client)["Praxis"]
    finally:
        praxis.database.execute("COMMIT")
    wait_until(lambda: sources_found() == both, "the archive to read again")
    assert status_line(client) == {"Praxis": "verbunden", "Filiale": "verbunden"}


def test_an_archive_whose_database_file_is_moved_away_cannot_read_and_makes_no_new_one(make_program, tmp_path):
    praxis, filiale = (OrvanisArchive(tmp_path / name) for name in ("praxis", "filiale"))
    patient = people(1)[0]
    for archive in (praxis, filiale):
        archive.add_patient(patient)
    program = make_program(DATA_SOURCES={
        "praxis": praxis.settings(LABEL="Praxis", STATUS_CACHE_TTL=0),
        "filiale": filiale.settings(LABEL="Filiale"),
    })
    client = program.login()
    assert [sorted(row["sources"]) for row in client.search(patient.last_name)] == [["filiale", "praxis"]]

    # The practice moves its database aside for a while, as a restore does: the checks find nothing to read
    # there, and leave nothing there in its place.
    praxis.database.close()
    moved = praxis.database_file.rename(tmp_path / "archive.db.bak")
    wait_until(lambda: status_line(client)["Praxis"] != "verbunden", "a check of the moved database")
    checks = program.log.count("Healthcheck Orvanis fehlgeschlagen")
    wait_until(lambda: program.log.count("Healthcheck Orvanis fehlgeschlagen") > checks, "a second check")
    assert [sorted(row["sources"]) for row in client.search(patient.last_name)] == [["filiale"]]
    assert not praxis.database_file.exists()

    moved.rename(praxis.database_file)
    wait_until(lambda: status_line(client)["Praxis"] == "verbunden", "the database to be back")
    assert [sorted(row["sources"]) for row in client.search(patient.last_name)] == [["filiale", "praxis"]]


def without_time_limit(tmp_path, archive, **settings):
    """The archive's entry through a driver that waits for a lock far beyond the archive's time-out, as some do,
    and the environment in which the program knows that driver."""
    (tmp_path / "odbcinst.ini").write_text("[SQLite3]\nDriver=libsqlite3odbc.so\n"
                                           "[Treiber ohne Zeitlimit]\nDriver=libsqlite3odbc.so\n")
    entry = archive.settings(**settings)
    entry["DATABASE"]["DRIVER"] = "Treiber ohne Zeitlimit"
    return entry, {"ODBCSYSINI": str(tmp_path), "ODBCINSTINI": "odbcinst.ini"}


def beside_an_archive_without_time_limit(make_program, tmp_path, praxis, filiale):
    """The program over `praxis` through that driver, with a time-out of 2 s, and over `filiale`, both of them
    without caches; and a client logged in to it."""
    hanging, env = without_time_limit(tmp_path, praxis, LABEL="Praxis", TIMEOUT=2, STATUS_CACHE_TTL=0,
                                      PATIENT_LIST_CACHE_TTL=0)
    program = make_program(env=env, DATA_SOURCES={
        "praxis": hanging,
        "filiale": filiale.settings(LABEL="Filiale", STATUS_CACHE_TTL=0, PATIENT_LIST_CACHE_TTL=0),
    })
    return program, program.login()


def test_an_archive_whose_database_hangs_leaves_the_search_to_the_others_until_it_answers_again(make_program, tmp_path):
    praxis, filiale = (OrvanisArchive(tmp_path / name) for name in ("praxis", "filiale"))
    patient = people(1)[0]
    for archive in (praxis, filiale):
        archive.add_patient(patient)
    praxis.add_recording(1, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), radiographs.preview(RADIOGRAPH))
    program, client = beside_an_archive_without_time_limit(make_program, tmp_path, praxis, filiale)
    assert [sorted(row["sources"]) for row in client.search(patient.last_name)] == [["filiale", "praxis"]]

    # Another program holds the whole database, so that every query of it waits for the driver.
    praxis.database.execute("BEGIN EXCLUSIVE")
    try:
        rows = client.search(patient.last_name)
        assert [sorted(row["sources"]) for row in rows] == [["filiale"]]
        assert "Praxis: nicht verfügbar (Keine Antwort innerhalb von 2 Sekunden)" in client.get("/patient/").text
        # While the late query still runs, a request for that archive alone is not asked of it either.
        answer = client.get("/patient/api/get_dicom_metadata", params={"path": r"praxis::P_1\a.tif"}, timeout=15)
        assert answer.status_code == 503
        assert "Praxis: nicht verfügbar (Keine Antwort innerhalb von 2 Sekunden)" in answer.text
    finally:
        praxis.database.execute("COMMIT")
    wait_until(lambda: [sorted(row["sources"]) for row in client.search(patient.last_name)] == [["filiale", "praxis"]],
               "the archive to answer again")


def answer_of(connection):
    """All that the server sent on `connection` until it closed it, or None when it sent nothing for a second."""
    connection.settimeout(1)
    received = b""
    try:
        while chunk := connection.recv(65536):
            received += chunk
    except TimeoutError:
        return received or None
    return received


def test_requests_for_one_archive_whose_database_hangs_leave_handlers_for_everyone_else(make_program, tmp_path):
    praxis, filiale = (OrvanisArchive(tmp_path / name) for name in ("praxis", "filiale"))
    stalled, other = people(2)
    patient = praxis.add_patient(stalled)
    for index in range(6):
        pixels = RADIOGRAPH + index
        praxis.add_recording(patient, f"{index}.tif", radiographs.encode(pixels, "TIFF"), radiographs.preview(pixels))
    filiale.add_patient(other)
    program, client = beside_an_archive_without_time_limit(make_program, tmp_path, praxis, filiale)
    cookie = "; ".join(f"{name}={value}" for name, value in client.cookies.items())
    # What a patient page and its viewer ask of that one archive: the details, and each image's metadata.
    targets = [f"/patient/api/details/praxis:{patient}"] + [
        "/patient/api/get_dicom_metadata?" + urlencode({"path": f"praxis::P_{patient}\\{index}.tif"})
        for index in range(6)]

    # Another program holds the whole database, so that every query of it waits for the driver.
    praxis.database.execute("BEGIN EXCLUSIVE")
    page = []
    try:
        for index in range(42):
            connection = socket.create_connection(("127.0.0.1", program.port))
            connection.sendall(f"GET {targets[index % len(targets)]} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               f"Cookie: {cookie}\r\nConnection: close\r\n\r\n".encode())
            page.append(connection)

        # Another user logs in and searches the other archive while the page's requests still wait.
        colleague = program.client()
        answer = colleague.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD}, timeout=15)
        assert answer.status_code == 302
        answer = colleague.get("/patient/", params={"q": other.last_name},
                               headers={"X-Requested-With": "XMLHttpRequest"}, timeout=15)
        assert [sorted(row["sources"]) for row in answer.json()] == [["filiale"]]

        # The page's requests beyond the archive's quarter of the 20 handlers were told at once to come back later.
        answers = [answer_of(connection) for connection in page]
        refused = [answer for answer in answers if answer and answer.startswith(b"HTTP/1.1 503")]
        assert (len(refused), answers.count(None)) == (len(page) - 5, 5)
        assert all(b"Retry-After: 5" in answer and "Praxis: ".encode() in answer for answer in refused)
    finally:
        praxis.database.execute("COMMIT")
        for connection in page:
            connection.close()

    # Once the archive answers again, every turn at it has been given back: a page's worth is served at once.
    def metadata(index):
        return client.get("/patient/api/get_dicom_metadata",
                          params={"path": f"praxis::P_{patient}\\{index % 6}.tif"}).status_code

    wait_until(lambda: metadata(0) == 200, "the archive to answer again")
    with ThreadPoolExecutor(10) as pool:
        assert list(pool.map(metadata, range(10))) == [200] * 10
