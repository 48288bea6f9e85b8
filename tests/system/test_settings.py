"""The settings page and its saves: checked before anything is written, written whole, and in effect at once."""

import io
import json
import re
import socket
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import date, datetime
from urllib.parse import urlsplit

import pytest
from PIL import Image

from samples import radiographs
from samples.orvanis import INTRAORAL, PANORAMIC, OrvanisArchive
from samples.orvanis import tiff as orvanis_tiff
from samples.people import Person
from tests.support.archives import RADIOGRAPH, orvanis_archive, unbound
from tests.support.mail import Mailbox, mail_settings, parse
from tests.support.program import wait_until

GRETA = Person("Lindqvist", "Greta", date(1966, 8, 9), "K-5")

FORM = {
    "data_sources_json": "{}", "app_debug": "on", "server_port": "{port}", "app_secret": "", "voice_port": "8765",
    "mail_enabled": "on", "mail_smtp_host": "  127.0.0.1  ", "mail_smtp_port": "587", "mail_username": "",
    "mail_password": "", "mail_sender_name": " Praxis Grün ", "mail_sender": "praxis@example.org",
    "log_level": "WARNING", "log_bytes": "2048", "log_count": "3",
}


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return orvanis_archive(tmp_path_factory.mktemp("archive"), GRETA)


def post_json(client, path, text):
    return client.post(path, data=text, headers={"Content-Type": "application/json"})


def form(program, **fields):
    return {**FORM, "server_port": str(program.port), **fields}


def save(client, **fields):
    answer = client.post("/admin/settings/save", data=fields)
    assert answer.headers["Location"] == "/admin/settings"
    return client.flashes("/admin/settings")


def test_the_form_is_stored_and_the_mail_settings_work_at_once(make_program):
    program = make_program(INFO={"PRAXIS": "Zahnärzte Süd", "ORT": "Kiel"}, SERVER={"THREADS": 7, "HOST": "x", "DECODING_MEMORY_MB": 2048, "THUMBNAIL_CACHE_MB": 64},
                           MAIL={"PASSWORD": "alt", "TIMEOUT": 9}, CUSTOM={"KEEP": 1})
    admin = program.login()
    with Mailbox() as mailbox:
        messages = save(admin, **form(program, mail_smtp_port=str(mailbox.port), mail_password=" smtp geheim "))
        assert messages == [("success", "Konfiguration gespeichert und Datenquellen neu geladen.")]
        # The file holds exactly the form's sections and keys, in the form's order; nothing else survives.
        stored = program.config
        assert list(stored) == ["DATA_SOURCES", "APP", "SERVER", "VOICE", "MAIL", "LOGGING", "INFO", "SSL"]
        assert list(stored["MAIL"].items()) == [
            ("ENABLED", True), ("SMTP_HOST", "127.0.0.1"), ("SMTP_PORT", mailbox.port), ("STARTTLS", False),
            ("SSL", False), ("USERNAME", ""), ("DEFAULT_SENDER", "praxis@example.org"),
            ("DEFAULT_SENDER_NAME", "Praxis Grün")]
        assert list(stored["APP"]) == ["DEBUG", "SECRET_KEY"] and stored["APP"]["DEBUG"] is True
        assert list(stored["VOICE"].items()) == [("ENABLED", False), ("PORT", 8765)]
        # Settings that are edited in the file only stay; unknown keys go.
        assert list(stored["SERVER"].items()) == [("PORT", program.port), ("THREADS", 7), ("DECODING_MEMORY_MB", 2048),
                                                   ("THUMBNAIL_CACHE_MB", 64)]
        assert list(stored["LOGGING"].items()) == [("LEVEL", "WARNING"), ("MAX_BYTES", 2048), ("BACKUP_COUNT", 3)]
        assert stored["INFO"] == {"PRAXIS": "Zahnärzte Süd", "ORT": "Kiel"} and stored["SSL"] == {"ENABLED": False}
        assert "Zahnärzte Süd" in program.config_file.read_text("utf-8")
        assert "smtp geheim" not in program.config_file.read_text("utf-8")
        assert json.loads(program.secrets_file.read_text())["MAIL_PASSWORD"] == " smtp geheim "

        answer = admin.post("/admin/api/mail/test", json={"email": " greta@example.org"})
        assert answer.json() == {"success": True, "message": "Testmail erfolgreich versendet."}
        [message] = mailbox.messages
        assert message.rcpt_tos == ["greta@example.org"] and parse(message)["Subject"] == "Tavrinox Mail-Test"

    page = admin.get("/admin/settings").text
    assert "Passwort gespeichert" in page and "smtp geheim" not in page
    assert program.config["APP"]["SECRET_KEY"] not in page


@pytest.mark.parametrize("body, status, message", [
    ("{}", 400, "Keine Zieladresse angegeben"),
    ("null", 400, "Keine Zieladresse angegeben"),
    ('{"email": ""}', 400, "Keine Zieladresse angegeben"),
    ('{"email": "a@example.org"}', 500, "Mailversand ist deaktiviert"),
])
def test_the_mail_test_reports_what_stops_it(make_shared_program, body, status, message):
    admin = make_shared_program().login()
    answer = post_json(admin, "/admin/api/mail/test", body)
    assert (answer.status_code, answer.json()["message"]) == (status, message)


def test_the_mail_password_leaves_the_configuration_for_the_secrets(make_program):
    program = make_program(start=False,
                           MAIL={"ENABLED": False, "SMTP_HOST": "127.0.0.1", "SMTP_PORT": 587, "PASSWORD": "alt geheim"})
    program.start()
    assert program.config["MAIL"]["PASSWORD"] == ""
    assert json.loads(program.secrets_file.read_text())["MAIL_PASSWORD"] == "alt geheim"
    assert "Das Mail-Passwort wurde aus " in program.log

    # A save writes no password into the section, and the moved one stays where it went.
    assert save(program.login(), **form(program))[0][0] == "success"
    assert "PASSWORD" not in program.config["MAIL"]
    program.stop()
    program.start()
    assert program.log.count("Das Mail-Passwort wurde aus ") == 1
    assert json.loads(program.secrets_file.read_text())["MAIL_PASSWORD"] == "alt geheim"


# The stored password is for the server and account it was entered for; another name for the same machine counts
# as another server.
@pytest.mark.parametrize("fields, kept", [
    ({"mail_smtp_host": "localhost"}, False),
    ({"mail_smtp_port": "{other_port}"}, False),
    ({"mail_username": "jemand"}, False),
    ({"mail_username": ""}, False),
    ({"mail_smtp_host": "localhost", "mail_password": "smtp-geheim"}, True),
    ({"mail_sender_name": "Andere Praxis"}, True),
    ({"mail_smtp_host": " 127.0.0.1 ", "mail_username": " praxis "}, True),
])
def test_the_stored_mail_password_goes_only_to_its_server_and_account(make_program, fields, kept):
    with Mailbox() as mailbox, Mailbox() as other:
        program = make_program(MAIL=mail_settings(mailbox, USERNAME="praxis"),
                               stored_secrets={"MAIL_PASSWORD": "smtp-geheim"})
        admin = program.login()
        config, secrets = program.config_file.read_bytes(), program.secrets_file.read_bytes()
        posted = {"mail_smtp_port": str(mailbox.port), "mail_username": "praxis", **fields}
        posted["mail_smtp_port"] = posted["mail_smtp_port"].format(other_port=other.port)
        messages = save(admin, **form(program, **posted))
        admin.post("/admin/api/mail/test", json={"email": "greta@example.org"})
        if kept:
            assert messages[0] == ("success", "Konfiguration gespeichert und Datenquellen neu geladen.")
            assert json.loads(program.secrets_file.read_text())["MAIL_PASSWORD"] == "smtp-geheim"
            assert mailbox.logins == [("praxis", "smtp-geheim")]
        else:
            assert messages == [
                ("error", "Die Verbindungsdaten wurden geändert. Bitte geben Sie das Passwort erneut ein.")]
            assert (program.config_file.read_bytes(), program.secrets_file.read_bytes()) == (config, secrets)
            assert mailbox.logins == [("praxis", "smtp-geheim")] and other.logins == []


@pytest.mark.parametrize("fields, reason", [
    ({"server_port": ""}, "HTTP Port"),
    ({"server_port": "0"}, "HTTP Port"),
    ({"voice_port": "65536"}, "Voice Port"),
    ({"voice_port": "8765a"}, "Voice Port ist keine ganze Zahl"),
    ({"server_threads": "0"}, "Threads"),
    ({"mail_smtp_port": "", "mail_password": "neu"}, "SMTP Port"),
    ({"log_bytes": "viel"}, "Max Bytes"),
    ({"data_sources_json": "null"}, "JSON-Objekt"),
    ({"data_sources_json": '{"a": {"TYPE": 3}}'}, "Text"),
    ({"data_sources_json": '{"a": [1]}'}, "JSON-Objekt"),
])
def test_a_refused_save_changes_nothing(make_shared_program, fields, reason):
    program = make_shared_program(MAIL={"SMTP_PORT": 25})
    admin = program.login()
    config, secrets = program.config_file.read_bytes(), program.secrets_file.read_bytes()
    [(category, text)] = save(admin, **form(program, **fields))
    assert category == "error" and text.startswith("Fehler beim Speichern: ") and reason in text
    assert (program.config_file.read_bytes(), program.secrets_file.read_bytes()) == (config, secrets)
    assert program.config["MAIL"]["SMTP_PORT"] == 25


def test_an_unreadable_secrets_file_stops_the_save_and_stays(make_program):
    program = make_program()
    admin = program.login()
    program.secrets_file.write_text("{kaputt")
    [(category, text)] = save(admin, **form(program, mail_password="neu", app_debug=None))
    assert category == "error" and "secrets.json" in text
    assert program.secrets_file.read_text() == "{kaputt"
    assert program.config.get("APP", {}).get("DEBUG") is not True


def test_only_a_port_change_warns(make_shared_program):
    program = make_shared_program()
    admin = program.login()
    assert save(admin, **form(program, server_port="5999")) == [
        ("success", "Konfiguration gespeichert und Datenquellen neu geladen."),
        ("warning", "Die Änderung des HTTP-Ports wird erst nach einem Neustart des Dienstes aktiv."),
    ]
    assert save(admin, **form(program, server_port="5999")) == [
        ("success", "Konfiguration gespeichert und Datenquellen neu geladen.")]


def test_a_voice_server_that_cannot_run_is_reported_and_the_rest_is_saved(make_shared_program):
    program = make_shared_program()
    admin = program.login()
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        messages = save(admin, **form(program, voice_server_enabled="on", voice_port=str(port), log_count="9"))
    assert messages[0][0] == "warning" and messages[0][1].startswith("Der Sprachserver läuft nicht: ")
    assert messages[1:] == [("success", "Konfiguration gespeichert und Datenquellen neu geladen.")]
    assert program.config["VOICE"] == {"ENABLED": True, "PORT": port}
    assert program.config["LOGGING"]["BACKUP_COUNT"] == 9


def test_a_new_secret_key_keeps_the_administrator_and_ends_other_sessions(make_program):
    program = make_program()
    admin = program.login()
    other = program.login()
    program.add_user("berta", password="berta-geheim")
    remembered = program.login("berta", "berta-geheim", remember="on")
    old_key = program.config["APP"]["SECRET_KEY"]
    secret = admin.get("/admin/api/generate_secret").json()["secret"]
    assert re.fullmatch(r"[A-Za-z0-9]{32}", secret) and secret != admin.get("/admin/api/generate_secret").json()["secret"]

    save(admin, **form(program, app_secret=secret))
    assert program.config["APP"]["SECRET_KEY"] == secret != old_key
    assert admin.get("/admin/settings").status_code == 200
    for client in (other, remembered):
        assert urlsplit(client.get("/", follow=True).url).path == "/login"
    save(admin, **form(program, app_secret=""))
    assert program.config["APP"]["SECRET_KEY"] == secret


def test_sources_are_added_and_found_without_a_restart_and_their_passwords_stay_on_the_server(make_program, archive):
    program = make_program()
    admin = program.login()
    entry = archive.settings(DATABASE={**archive.settings()["DATABASE"], "PWD": "db-geheim"}, API_KEY="")
    answer = admin.post("/admin/api/data_sources/save", json={" Orvanis ": entry, "neu": None})
    assert answer.status_code == 200, answer.text
    shown = answer.json()["data_sources"]
    assert shown["orvanis"]["DATABASE"]["PWD"] == "********" and shown["orvanis"]["API_KEY"] == ""
    assert shown["neu"] == {"TYPE": "neu", "LABEL": "neu"}
    assert program.config["DATA_SOURCES"]["orvanis"]["DATABASE"]["PWD"] == "db-geheim"
    assert [row["nachname"] for row in admin.search("Lindqvist")] == ["Lindqvist"]

    page = admin.get("/admin/settings").text
    assert "db-geheim" not in page and "verbunden" in page
    # The page sends the placeholder back; the stored password stays.
    returned = json.dumps({"orvanis": shown["orvanis"]})
    save(admin, **form(program, data_sources_json=returned))
    assert program.config["DATA_SOURCES"]["orvanis"]["DATABASE"]["PWD"] == "db-geheim"
    assert admin.post("/admin/api/data_sources/test/Orvanis", json=shown["orvanis"]).json()["success"] is True

    assert save(admin, **form(program, data_sources_json=""))[0] == (
        "error", "Datenquellen-Konfiguration konnte nicht gelesen werden.")
    assert list(program.config["DATA_SOURCES"]) == ["orvanis"]
    assert post_json(admin, "/admin/api/data_sources/save", "null").json()["data_sources"] == {}
    assert admin.search("Lindqvist") == []


@pytest.mark.parametrize("spoil, body", [
    (None, {"zweitpraxis": [1]}),
    (None, {"zweitpraxis": {"TYPE": 5}}),
    ("remove", {"zweitpraxis": None}),
    ("garble", {"zweitpraxis": None}),
])
def test_a_refused_data_source_save_changes_nothing(make_program, spoil, body):
    program = make_program()
    admin = program.login()
    if spoil == "remove":
        program.config_file.unlink()
    if spoil == "garble":
        program.config_file.write_text("{kaputt", "utf-8")
    before = program.config_file.read_bytes() if program.config_file.exists() else None
    answer = admin.post("/admin/api/data_sources/save", json=body)
    assert answer.status_code == 500 and answer.json()["success"] is False
    assert "Datenquellen konnten nicht gespeichert werden: " + answer.json()["message"] in program.log
    assert (program.config_file.read_bytes() if program.config_file.exists() else None) == before
    assert "zweitpraxis" not in admin.get("/admin/settings").text


def test_testing_or_validating_an_unknown_type_answers_its_load_failure(make_shared_program, archive):
    admin = make_shared_program(DATA_SOURCES={"orvanis": archive.settings()}).login()
    tested = admin.post("/admin/api/data_sources/test/Fremd", json={"TYPE": "fremd"}).json()
    assert tested["success"] is False
    assert tested["message"].startswith("Datenquelle 'fremd' vom Typ 'fremd' konnte nicht geladen werden: ")
    validated = admin.post("/admin/api/data_sources/validate/fremd", json={}).json()
    assert validated["valid"] is False and len(validated["errors"]) == 1
    # A loaded instance checks the settings itself, whatever type they name.
    loaded = admin.post("/admin/api/data_sources/validate/ORVANIS", json={"TYPE": "fremd"}).json()
    assert loaded["valid"] is False and not any("konnte nicht geladen werden" in text for text in loaded["errors"])
    assert admin.post("/admin/api/data_sources/validate/orvanis", json=archive.settings()).json()["valid"] is True


def test_the_folder_browser_lists_folders_only_in_name_order(make_shared_program, tmp_path):
    admin = make_shared_program().login()
    for name in ["beta", "Alpha", "$sys", "gamma"]:
        (tmp_path / name).mkdir()
    (tmp_path / "datei.txt").write_text("x")

    for path in (str(tmp_path), str(tmp_path) + "/"):
        listing = admin.get("/admin/api/browse", params={"path": path}).json()
        assert listing["current_path"] == path
        assert [(item["name"], item["path"]) for item in listing["items"]] == [
            ("$sys", f"{tmp_path}/$sys"), ("..", str(tmp_path.parent)), ("Alpha", f"{tmp_path}/Alpha"),
            ("beta", f"{tmp_path}/beta"), ("gamma", f"{tmp_path}/gamma")]
    for path in (None, "", "C:\\", str(tmp_path / "fehlt")):
        listing = admin.get("/admin/api/browse", params={"path": path}).json()
        assert listing["current_path"] == "/" and ".." not in [item["name"] for item in listing["items"]]
    answer = admin.get("/admin/api/browse", params={"path": str(tmp_path / "datei.txt")})
    assert answer.status_code == 400 and answer.json()["error"]


def test_killing_the_program_during_saves_leaves_a_whole_file(make_program):
    # The file starts below every value that the saves write, so that it shows how far they have come: the
    # defaults that the program completes the file with at its start would be above them all.
    program = make_program(LOGGING={"MAX_BYTES": 1000})
    admin = program.login()
    stop = threading.Event()

    def keep_saving():
        count = 0
        while not stop.is_set():
            count += 1
            try:
                admin.post("/admin/settings/save", data=form(program, log_bytes=str(1000 + count)), timeout=60)
            except Exception:
                return

    saver = threading.Thread(target=keep_saving)
    saver.start()
    saved = wait_until(lambda: (value := program.config["LOGGING"]["MAX_BYTES"]) > 1005 and value, "a few saves")
    program.kill()
    stop.set()
    saver.join()
    assert program.config["LOGGING"]["MAX_BYTES"] >= saved
    assert not list(program.config_file.parent.glob("*.defekt-*"))


def test_saves_that_race_with_each_other_and_with_searches_stay_whole(make_program, archive):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    clients = [program.login() for _ in range(5)]

    def save_sources(client, label):
        for round in range(6):
            answer = client.post("/admin/api/data_sources/save",
                                 json={"orvanis": archive.settings(LABEL=f"{label}-{round}")})
            assert answer.json()["success"] is True

    def save_form(client):
        for round in range(6):
            entry = json.dumps({"orvanis": archive.settings(LABEL=f"form-{round}")})
            assert save(client, **form(program, data_sources_json=entry, log_count=str(round)))[0][0] == "success"

    def keep_searching(client):
        for _ in range(30):
            assert [row["vorname"] for row in client.search("Lindqvist")] in ([], ["Greta"])

    work = [lambda: save_sources(clients[0], "a"), lambda: save_sources(clients[1], "b"),
            lambda: save_form(clients[2]), lambda: keep_searching(clients[3]), lambda: keep_searching(clients[4])]
    with ThreadPoolExecutor(len(work)) as pool:
        for outcome in [pool.submit(each) for each in work]:
            outcome.result()
    stored = program.config
    assert stored["DATA_SOURCES"]["orvanis"]["LABEL"] in {"a-5", "b-5", "form-5"}
    assert [row["vorname"] for row in clients[3].search("Lindqvist")] == ["Greta"]


# Patient 1 of two archives that are saved in turn under one key: their one recording has the same path in both,
# and differs in the patient's name, its date and kind, and its shape.
HANS = Person("Berg", "Hans", date(1958, 2, 3), "K-6")
TURNS = [(GRETA, datetime(2025, 3, 4, 10, 0), INTRAORAL, "Zahnfilm", RADIOGRAPH),
         (HANS, datetime(2024, 1, 2, 8, 30), PANORAMIC, "Panorama", RADIOGRAPH.T.copy())]


def archive_of_turn(folder, person, taken, kind, pixels):
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(person)
    archive.add_recording(patient, "a.tif", orvanis_tiff(pixels, person, taken), radiographs.preview(pixels),
                          taken=taken, kind=kind)
    archive.database.close()
    return archive


@pytest.mark.concurrent
def test_answers_during_saves_that_repoint_a_key_come_whole_from_one_archive(make_program, tmp_path):
    archives = [archive_of_turn(tmp_path / f"archive{index}", *turn[:3], turn[4]) for index, turn in enumerate(TURNS)]
    files = [archive.share.joinpath("P_1", "a.tif").read_bytes() for archive in archives]
    program = make_program(DATA_SOURCES={"x": archives[0].settings()})
    placeholder = (program.executable.parent / "static/images/na.png").read_bytes()
    admin, readers = program.login(), [program.login() for _ in range(3)]
    # Odd while a save is under way; the archive in force is that of turn (generation / 2) % 2 otherwise.
    generation = [0]
    saves = 30

    done = threading.Event()

    def keep_saving():
        try:
            for round in range(saves):
                generation[0] += 1
                answer = admin.post("/admin/api/data_sources/save", json={"x": archives[(round + 1) % 2].settings()})
                generation[0] += 1
                assert answer.json()["success"] is True
        finally:
            done.set()

    def turn_of_name(last_name, first_name):
        turn = next(index for index, turn in enumerate(TURNS) if turn[0].last_name == last_name)
        assert TURNS[turn][0].first_name == first_name
        return turn

    def turns_in_answers(client):
        """The turn that each answer comes from, or None where the key stood for no archive."""
        # An answer that a save overlapped is refused as a whole, which a read between saves never is.
        found = []
        details = client.get("/patient/api/details/x:1")
        if details.status_code == 200:
            patient = details.json()
            turn = turn_of_name(patient["nachname"], patient["vorname"])
            person, taken, _, kind_name, _ = TURNS[turn]
            assert [(row["datum"], row["typ"], unbound(row["orig"])) for row in patient["aufnahmen"]] == [
                (f"{taken:%d.%m.%Y}", kind_name, r"x::P_1\a.tif")], patient
            found.append(turn)
        else:
            assert details.status_code in (404, 409)
            found.append(details.status_code)
        search = client.get("/patient/", params={"q": ""}, headers={"X-Requested-With": "XMLHttpRequest"})
        assert search.status_code in (200, 409)
        rows = [row for row in search.json() if (row["source"], row["source_id"]) == ("x", "1")] \
            if search.status_code == 200 else []
        if rows:
            turn = turn_of_name(rows[0]["nachname"], rows[0]["vorname"])
            assert rows[0]["letzte_aufnahme"] == f"{TURNS[turn][1]:%d.%m.%Y}"
        found.append(turn if rows else None if search.status_code == 200 else 409)

        image = client.get("/patient/api/get_dicom_raw", params={"path": r"x::P_1\a.tif"})
        assert image.status_code in (200, 404, 409)
        found.append(files.index(image.content) if image.status_code == 200 else None)
        thumbnail = client.get("/patient/api/thumbnail", params={"path": r"x::P_1\Preview\a.jpg"})
        assert thumbnail.status_code in (200, 409)
        if thumbnail.status_code == 409:
            found.append(409)
        elif thumbnail.content == placeholder:
            found.append(None)
        else:
            width, height = Image.open(io.BytesIO(thumbnail.content)).size
            found.append(0 if width > height else 1)
        metadata = client.get("/patient/api/get_dicom_metadata", params={"path": r"x::P_1\a.tif"})
        if metadata.status_code == 200:
            shown = metadata.json()
            turn = 0 if shown["cols"] > shown["rows"] else 1
            person = TURNS[turn][0]
            assert shown["patientInfo"]["name"] == f"{person.last_name}, {person.first_name}"
            found.append(turn)
        else:
            assert metadata.status_code in (404, 409)
            found.append(metadata.status_code)
        return found

    def keep_reading(client):
        settled_reads = 0
        while not done.is_set() or not settled_reads:
            before = generation[0]
            found = turns_in_answers(client)
            if before % 2 == 0 and generation[0] == before:
                settled_reads += 1
                assert found == [(before // 2) % 2] * len(found), (before, found)

    with ThreadPoolExecutor(1 + len(readers)) as pool:
        outcomes = [pool.submit(keep_saving)] + [pool.submit(keep_reading, reader) for reader in readers]
        for outcome in outcomes:
            outcome.result()


@pytest.mark.parametrize("changes, problem", [
    ({"BASE_PATH": "{missing}"}, "Bilddatenpfad nicht gefunden: {missing}"),
    ({"IMPORT_PATH": "{missing}"}, "Importpfad nicht gefunden: {missing}"),
    ({"IMPORT_PATH": "{missing}", "WRITE_ENABLED": False}, None),
])
def test_a_folder_that_cannot_serve_fails_the_test_and_shows_on_the_settings_page(make_program, archive, tmp_path,
                                                                                   changes, problem):
    missing = str(tmp_path / "vertippt")
    entry = archive.settings(**{key: value.format(missing=missing) if isinstance(value, str) else value
                                for key, value in changes.items()})
    program = make_program()
    admin = program.login()
    outcome = admin.post("/admin/api/data_sources/test/orvanis", json=entry).json()
    assert (outcome["success"], outcome["message"]) == (
        (False, problem.format(missing=missing)) if problem else (True, "Orvanis-Verbindung erfolgreich."))

    # The database answers, so its patients stay in every search; only the settings page names the folder.
    assert admin.post("/admin/api/data_sources/save", json={"orvanis": entry}).status_code == 200
    assert [row["nachname"] for row in admin.search(GRETA.last_name)] == [GRETA.last_name]
    for page in ("/admin/settings", "/"):
        assert "nicht verfügbar" not in admin.get(page).text, page
    if problem:
        assert "verbunden · " + problem.format(missing=missing) in admin.get("/admin/settings").text
