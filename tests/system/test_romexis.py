"""The two Romexis sources in the running program, against the stand-ins of samples/romexis.py."""

import base64
import hashlib
import json
import re
from pathlib import Path

import pytest

from samples import radiographs, romexis
from tests.support.program import ROOT, check_search_of_an_overfull_list, measures_peak_memory, wait_until

BRIDGE = ROOT / "samples" / "kestrova_bridge.py"


def log_of(path):
    return [json.loads(line) for line in Path(path).read_text("utf-8").splitlines()] if Path(path).exists() else []


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "archive.json"
    data = romexis.build_archive(path)
    data["log"] = str(tmp_path / "archive.log")
    path.write_text(json.dumps(data), "utf-8")
    json_server = romexis.json_interface(path)
    romexis.serve_in_thread(json_server)

    jar = tmp_path / "Kestrova.jar"
    jar.write_bytes(b"PK stand-in of the bridge program" * 1000)
    control = tmp_path / "control.json"
    control.write_text(json.dumps({"log": str(tmp_path / "releases.log")}), "utf-8")
    release_server = romexis.release_server(jar, control)
    releases = romexis.serve_in_thread(release_server)

    def set_release_faults(**faults):
        control.write_text(json.dumps({"log": str(tmp_path / "releases.log"), **faults}), "utf-8")

    def set_faults(**faults):
        data["faults"] = faults
        path.write_text(json.dumps(data), "utf-8")

    yield {
        "path": path, "log": data["log"], "releases_log": tmp_path / "releases.log", "jar": jar,
        "set_faults": set_faults, "set_release_faults": set_release_faults,
        "sources": {
            "romexis": {"ENABLED": True, "TYPE": "romexis", "HOST": "127.0.0.1",
                        "PORT": json_server.server_address[1], "USERNAME": "romexis", "PASSWORD": "geheim"},
            "kestrova": {"ENABLED": True, "TYPE": "romexis_rmi", "JAVA_BIN": str(BRIDGE), "KEYVAULT": str(path),
                         "KEYVAULT_PASSWORD": "tresor", "GITEA_TOKEN": "t0ken", "TIMEOUT": 5,
                         "KESTROVA_REPO_URL": releases + "/api/v1/repos/praxis/kestrova/releases",
                         "KESTROVA_SHA256": hashlib.sha256(jar.read_bytes()).hexdigest()},
        },
    }
    json_server.shutdown()
    release_server.shutdown()


def bridge_starts(archive):
    return [entry for entry in log_of(archive["log"]) if entry.get("event") == "start"]


def is_alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.concurrent
def test_the_program_serves_while_the_bridge_starts_and_leaves_no_bridge_behind(make_program, archive):
    archive["set_release_faults"](stall=3)
    archive["set_faults"](greeting="stall")
    program = make_program(DATA_SOURCES=archive["sources"], LOGGING={"LEVEL": "DEBUG"})
    assert program.client().get("/unknown").status_code == 404
    assert not bridge_starts(archive), "the program waited for the download"
    start = wait_until(lambda: bridge_starts(archive), "the bridge to start")[0]
    assert program.client().get("/unknown").status_code == 404

    # The JSON source checked its server with its login; the bridge source fetched and checked its program.
    test = next(entry for entry in log_of(archive["log"]) if entry.get("query") == [["test", ""]])
    assert test["authorization"] == "Basic cm9tZXhpczpnZWhlaW0="
    program_file = program.data / "runtime" / "Kestrova" / "Kestrova-0.2.1.jar"
    assert program_file.read_bytes() == archive["jar"].read_bytes()
    assert {entry["authorization"] for entry in log_of(archive["releases_log"])} == {"token t0ken"}
    assert start["argv"][:4] == ["-jar", str(program_file), "--host", "localhost"]
    assert start["argv"][8:10] == ["--password", "tresor"]
    assert is_alive(start["pid"])

    program.stop()
    wait_until(lambda: not is_alive(start["pid"]), "the bridge to end with the program")
    assert "Starting Kestrova: " in program.log and "--password ******** --secret-file" in program.log
    assert "Romexis bridge:   Kestrova 0.2.1 connecting" in program.log
    assert "tresor" not in program.log + program.console


@pytest.mark.concurrent
def test_a_bridge_that_crashes_is_started_again_by_the_health_check(make_program, archive):
    archive["set_faults"](crash=["health"])
    program = make_program(DATA_SOURCES={"kestrova": archive["sources"]["kestrova"]})
    wait_until(lambda: len(bridge_starts(archive)) >= 1, "the first start")
    wait_until(lambda: "Healthcheck Romexis RMI fehlgeschlagen: Kestrova wurde unerwartet beendet" in program.log,
               "the failed health check")
    archive["set_faults"]()

    def answered_after_a_restart():
        entries = log_of(archive["log"])
        starts = [index for index, entry in enumerate(entries) if entry.get("event") == "start"]
        return len(starts) >= 2 and any(entry.get("command") == "health" for entry in entries[starts[1]:])

    # The registry checks every 30 seconds, and the check launches a bridge again.
    wait_until(answered_after_a_restart, "a bridge that answers", timeout=100)


def test_a_file_that_the_bridge_garbles_is_the_servers_failure_and_logged(make_program, archive):
    archive["set_faults"](garbled=["thumbnail"])
    program = make_program(DATA_SOURCES={"kestrova": archive["sources"]["kestrova"]})

    answer = program.api_client().get("/vdds/api/media/thumbnail", params={"path": "kestrova::thumbnail:501"})
    assert answer.status_code == 500
    logged = "Exception on vdds.vdds_media_thumbnail [GET]: Kestrova: Bilddaten sind kein gültiges Base64"
    wait_until(lambda: logged in program.log, "the failure in the log")


# Spaces, both quotes, a command substitution and a command separator: nothing of it may reach a shell or survive
# a careless split.
TRICKY_PASSWORD = """Tresor "alt" 'neu' $(id); rm -rf ~ ;"""


def test_no_text_of_the_bridge_carries_a_secret_into_the_log_or_an_answer(make_program, archive):
    archive["set_faults"](echo=["imageinfo"], error={"patients": "Zugriff verweigert, Token t0ken ungültig"})
    stored = json.loads(archive["path"].read_text("utf-8"))
    archive["path"].write_text(json.dumps({**stored, "password": TRICKY_PASSWORD}), "utf-8")
    source = {**archive["sources"]["kestrova"], "KEYVAULT_PASSWORD": TRICKY_PASSWORD}
    program = make_program(DATA_SOURCES={"kestrova": source}, LOGGING={"LEVEL": "DEBUG"})
    admin = program.login()
    wait_until(lambda: any(entry.get("command") == "health" for entry in log_of(archive["log"])), "the health check")

    # The password is the bridge's command-line argument, and the bridge quotes its command line.
    metadata = admin.get("/patient/api/get_dicom_metadata", params={"path": "kestrova::fullimage:501"})
    assert metadata.status_code == 500
    assert metadata.json()["error"].startswith("Datei konnte nicht gelesen werden: refused: java.lang.Exception")
    assert "--password ******** --secret-file" in metadata.json()["error"]
    search = admin.get("/patient/", params={"q": "a"}, headers={"X-Requested-With": "XMLHttpRequest"})
    assert "t0ken" not in search.text

    log = program.log
    assert "Metadata Fehler: refused: java.lang.Exception" in log
    assert "Romexis bridge stdout: Caused by: " in log and "Romexis bridge:   Kestrova 0.2.1 connecting" in log
    assert "Zugriff verweigert, Token ******** ungültig" in log
    for secret in (TRICKY_PASSWORD, "t0ken", "$(id)"):
        assert secret not in log + program.console + metadata.text


def test_no_text_of_the_archive_server_carries_its_login_to_a_user_or_a_log(make_program, archive):
    archive["set_faults"](echo_login=True)
    program = make_program(DATA_SOURCES={"romexis": archive["sources"]["romexis"]})
    program.add_user("benutzer")
    user = program.login("benutzer", "geheim")
    login = "Basic " + base64.b64encode(b"romexis:geheim").decode()

    metadata = user.get("/patient/api/get_dicom_metadata", params={"path": "romexis::fullimage:501"})
    search = user.get("/patient/", params={"q": "a"}, headers={"X-Requested-With": "XMLHttpRequest"})
    assert "Anfrage mit Basic ******** abgelehnt" in metadata.text
    assert "Anfrage mit Basic ******** abgelehnt" in search.text
    for text in (metadata.text, search.text, program.log, program.console):
        assert login.split()[1] not in text


OVERFULL = "Romexis 'romexis' sandte 100000 Patienten, erfragt waren "


@measures_peak_memory
@pytest.mark.parametrize("by_name", [False, True], ids=["recent", "by name"])
def test_a_server_that_lists_far_more_patients_than_asked_costs_only_the_rows_asked_for(make_program, archive, by_name):
    persons = json.loads(archive["path"].read_text("utf-8"))["persons"]
    query = persons[0]["lastName"] if by_name else ""
    archive["set_faults"](overfull=100_000)
    program = make_program(DATA_SOURCES={"romexis": {**archive["sources"]["romexis"], "TIMEOUT": 30}})
    # The server's first rows are those that were asked for.
    check_search_of_an_overfull_list(
        program, query, OVERFULL,
        lambda row: row["source"] == "romexis" and 50000 <= int(row["karteinummer"]) < 50040)


def test_an_error_of_the_release_server_shows_no_login_of_its_address(make_shared_program, archive):
    admin = make_shared_program().login()
    settings = {**archive["sources"]["kestrova"],
                "KESTROVA_REPO_URL": "http://praxis:adr3ss-geheim@releases.example.org/releases"}
    answer = admin.post("/admin/api/data_sources/test/kestrova", json=settings)
    assert any("muss https verwenden: http://********@releases.example.org/releases" in error
               for error in answer.json()["errors"]), answer.text
    assert "adr3ss-geheim" not in answer.text


@pytest.mark.parametrize("host, warned", [("0.0.0.0", True), ("127.0.0.1", False)])
def test_plain_http_to_another_machine_warns_but_works(make_program, archive, host, warned):
    settings = {**archive["sources"]["romexis"], "HOST": host}
    program = make_program(DATA_SOURCES={"romexis": settings})
    warning = (f"Die Verbindung zu {host} ist unverschlüsselt: Zugangsdaten und Patientendaten gehen im Klartext "
               "über das Netz.")
    admin = program.login()
    validated = admin.post("/admin/api/data_sources/validate/romexis", json=settings).json()
    tested = admin.post("/admin/api/data_sources/test/romexis", json=settings).json()
    assert (validated["valid"], tested["success"]) == (True, True), tested
    assert validated["warnings"] == tested["warnings"] == ([warning] if warned else [])
    assert program.log.count(warning) == (1 if warned else 0)


@pytest.mark.parametrize("address, plain_allowed", [
    ("http://127.example.org:{port}/releases", False),
    ("http://127.0.0.1.example.org:{port}/releases", False),
    ("http://localhost.example.org:{port}/releases", False),
    ("http://127.0.0.256:{port}/releases", False),
    ("http://user@127.0.0.1:{port}/releases", True),
    ("http://LOCALHOST:{port}/releases", True),
])
def test_the_token_goes_in_plain_http_only_to_a_loopback_address(make_shared_program, archive, address, plain_allowed):
    admin = make_shared_program().login()
    port = archive["sources"]["kestrova"]["KESTROVA_REPO_URL"].split(":")[2].split("/")[0]
    settings = {**archive["sources"]["kestrova"], "KESTROVA_REPO_URL": address.format(port=port)}
    answer = admin.post("/admin/api/data_sources/test/kestrova", json=settings).json()
    refused = any("muss https verwenden" in error for error in answer["errors"])
    assert refused != plain_allowed, answer


def test_a_stop_while_patients_are_fetched_ahead_logs_no_error(make_program, archive):
    archive["set_faults"](stall={"patient": 1, "images": 1})
    program = make_program(DATA_SOURCES={"kestrova": archive["sources"]["kestrova"]})
    admin = program.login()
    wait_until(lambda: any(entry.get("command") == "health" for entry in log_of(archive["log"])), "the health check")
    search = admin.get("/patient/", params={"q": "a"}, headers={"X-Requested-With": "XMLHttpRequest"})
    assert search.json()
    wait_until(lambda: any(entry.get("command") == "patient" for entry in log_of(archive["log"])), "a fetch ahead")

    program.stop()
    assert [line for line in program.log.splitlines() if " ERROR " in line] == []


@pytest.mark.parametrize("key", ["romexis", "kestrova"])
def test_a_thumbnail_shows_the_recording_that_now_bears_its_image_id_also_after_a_restart(make_program, archive, key):
    program = make_program(DATA_SOURCES={key: archive["sources"][key]})
    data = romexis.read_archive(archive["path"])
    first, second = data["persons"][0], data["persons"][1]
    image_id = data["images"][str(first["personId"])][0]["imageId"]

    def thumbnail_of(person):
        """The thumbnail of the image id on the person's examination page and for the practice software."""
        browser, pvs = program.login(), program.api_client()
        row = next(each for each in browser.search(person["lastName"]) if each["vorname"] == person["firstName"])
        browser.open_patient(row)
        recordings = browser.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]}).json()
        path = next(each["path"] for each in recordings["aufnahmen"] if each["orig"].endswith(f":{image_id}"))
        shown = {browser.get("/patient/api/thumbnail", params={"path": path}).content,
                 pvs.get("/vdds/api/media/thumbnail", params={"path": path}).content}
        assert len(shown) == 1
        return shown.pop()

    assert thumbnail_of(first) == base64.b64decode(data["files"][str(image_id)]["thumbnail"])
    program.stop()
    # A restored archive gives the image id to a recording of the second patient, taken on another day.
    moved = data["images"][str(first["personId"])].pop(0)
    data["images"][str(second["personId"])].insert(0, {**moved, "imageDate": 20250607})
    other = radiographs.preview(radiographs.intraoral(tooth=11, seed=99, size=(160, 120)), 64)
    data["files"][str(image_id)]["thumbnail"] = base64.b64encode(other).decode()
    archive["path"].write_text(json.dumps(data), "utf-8")
    program.start()
    assert thumbnail_of(second) == other


def test_a_save_of_other_settings_leaves_a_working_bridge_running(make_program, archive):
    sources = {**archive["sources"], "kestrova": {**archive["sources"]["kestrova"], "LABEL": "Brücke"}}
    program = make_program(DATA_SOURCES=sources)
    admin = program.login()
    connected = re.compile(r'source-name">Brücke</span>\s*<span class="state-on">verbunden')
    wait_until(lambda: connected.search(admin.get("/admin/settings").text), "the bridge to answer")
    [start] = bridge_starts(archive)

    relabelled = {**sources, "romexis": {**sources["romexis"], "LABEL": "Röntgen"}}
    saved = admin.post("/admin/api/data_sources/save", json=relabelled).json()
    assert saved["message"] == "Datenquellen gespeichert. Geändert: „Röntgen“."
    assert bridge_starts(archive) == [start] and is_alive(start["pid"])

    retimed = {**relabelled, "kestrova": {**relabelled["kestrova"], "TIMEOUT": 6}}
    assert admin.post("/admin/api/data_sources/save", json=retimed).json()["success"] is True
    wait_until(lambda: len(bridge_starts(archive)) == 2 and not is_alive(start["pid"]), "a bridge with the new settings")
