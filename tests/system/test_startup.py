"""What a start creates, keeps and refuses."""

import datetime
import hashlib
import json
import re
import signal
import socket
import subprocess
import time

import pytest
import requests

from samples.people import Person
from tests.support.archives import orvanis_archive
from tests.support.program import (ADMIN_PASSWORD, ARCHIVES_CONTACTED, ROOT, Program, copy_program_folder,
                                   wait_until)

TLS = {"ENABLED": True}


def openssl(*arguments):
    return subprocess.run(["openssl", *arguments], check=True, capture_output=True, text=True).stdout


def test_the_first_start_sets_everything_up_and_the_second_changes_nothing(tmp_path):
    program = Program(tmp_path, SSL=TLS, INFO={"STADT": "Köln"})
    program.secrets_file.unlink()
    certs = program.ca_file.parent
    with program:
        page = subprocess.run(["curl", "-si", "--noproxy", "*", "--cacert", program.ca_file, program.url + "/unknown"],
                              check=True, capture_output=True, text=True).stdout
    assert page.startswith("HTTP/1.1 404") and "Cross-Origin-Embedder-Policy: require-corp" in page
    assert "Shutting down Orvanis 4 Web Service due to KeyboardInterrupt..." in program.log

    openssl("verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", program.ca_file, certs / "server.crt")
    assert f"DNS:localhost, DNS:{socket.gethostname()}" in openssl("x509", "-text", "-in", certs / "server.crt")
    assert "BEGIN RSA PRIVATE KEY" in (certs / "server.key").read_text()

    assert list(program.config) == ["DATA_SOURCES", "MAIL", "APP", "SERVER", "SSL", "VOICE", "LOGGING", "INFO"]
    assert '    "PRAXIS": "Zahnarztpraxis",\n    "STADT": "K\\u00f6ln"\n' in program.config_file.read_text()
    assert len(program.config["APP"]["SECRET_KEY"]) >= 32
    assert program.sql("SELECT id, username, role, length(password_hash) FROM user") == [(1, "admin", "Admin", 162)]
    password = json.loads(program.secrets_file.read_text())["INITIAL_ADMIN_PASSWORD"]
    assert str(program.secrets_file) in program.log and password not in program.log + program.console
    method, salt, digest = program.sql("SELECT password_hash FROM user")[0][0].split("$")
    assert method == "scrypt:32768:8:1" and re.fullmatch("[A-Za-z0-9]{16}", salt)
    assert hashlib.scrypt(password.encode(), salt=salt.encode(), n=32768, r=8, p=1, maxmem=64 << 20).hex() == digest

    private = [program.config_file, program.secrets_file, program.data / "users.db", certs / "ca.key", certs / "server.key"]
    assert [path.stat().st_mode & 0o777 for path in private] == [0o600] * 5

    program.config_file.write_text(json.dumps(program.config, indent=4, ensure_ascii=False, sort_keys=True))
    before = {path: path.read_bytes() for path in [*private, *certs.iterdir()]}
    with program:
        pass
    assert {path: path.read_bytes() for path in before} == before


def test_a_missing_server_key_is_replaced_under_the_same_authority(make_program):
    program = make_program(SSL=TLS, start=False)
    authority = program.ca_file.read_bytes()
    (program.ca_file.parent / "server.key").unlink()
    assert program.start().client().get("/unknown").status_code == 404
    assert program.ca_file.read_bytes() == authority


def test_a_required_client_certificate_has_to_come_from_the_authority(make_program, tmp_path):
    program = make_program(SSL={**TLS, "CLIENT_CERT_REQUIRED": True})

    def get_with_certificate(*signing):
        pair = (tmp_path / "client.crt", tmp_path / "client.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-subj", "/CN=Empfang", "-out", pair[0], "-keyout", pair[1], *signing)
        return program.client().get("/unknown", cert=pair)

    assert get_with_certificate("-CA", program.ca_file, "-CAkey", program.ca_file.with_suffix(".key")).status_code == 404
    with pytest.raises(requests.ConnectionError):
        get_with_certificate()
    with pytest.raises(requests.ConnectionError):
        program.client().get("/unknown")


def test_a_changed_static_file_refuses_every_kind_of_start_and_says_why_where_it_was_typed(make_program, tmp_path):
    folder = copy_program_folder(tmp_path / "bin")
    (folder / "static" / "extra.js").write_text("steal()")
    program = make_program(bin_folder=folder, start=False)
    digest = "MANIPULATIONSVERDACHT: Die Prüfsumme des static-Ordners stimmt nicht überein!"
    (program.folder / "console.log").touch()
    for words, refusal in [(["-NoService"], "Der Server wird aus Sicherheitsgründen nicht gestartet."),
                           (["install"], "Der Befehl wird aus Sicherheitsgründen nicht ausgeführt.")]:
        shown = len(program.console)
        assert program.run(*words) == 1
        assert f"{digest} {refusal}" in program.console[shown:]
        assert f"ERROR in tavrinox: {digest} {refusal}" in program.log
    assert digest in (program.data / "logs" / "gateway.log").read_text()
    # Nothing was stopped, so nothing says so.
    assert "gestoppt" not in program.log


# The time limit of an archive that accepts connections and never answers them: the first contacts end no sooner.
STALLED_ARCHIVE_TIMEOUT = 10


def test_an_archive_that_stalls_at_the_start_keeps_neither_the_login_nor_the_other_archives_waiting(tmp_path):
    archive = orvanis_archive(tmp_path / "archive", Person("Meier", "Max", datetime.date(1980, 5, 6), "K-2"))
    # The system completes the connections to a listening socket; nobody ever reads or answers them.
    with socket.create_server(("127.0.0.1", 0)) as stalled:
        program = Program(tmp_path / "program", DATA_SOURCES={
            "fern": {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": f"http://127.0.0.1:{stalled.getsockname()[1]}",
                     "API_KEY": "schluessel-fern", "TIMEOUT": STALLED_ARCHIVE_TIMEOUT},
            "orvanis": archive.settings(),
        })

        def login():
            try:
                return program.login()
            except requests.ConnectionError:
                return None

        program.launch("-standalone")
        try:
            client = wait_until(lambda: program.process.poll() is not None or login(), "a login")
            assert [row["nachname"] for row in client.search("Meier")] == ["Meier"]
            wait_until(lambda: ARCHIVES_CONTACTED in program.console, "the end of the first contacts")
            # The program writes its lines in the order of events: the login and the search were answered while
            # the stalled archive still held its first contact.
            console = program.console
            assert console.index('"POST /login" 302') < console.index(ARCHIVES_CONTACTED), console
            assert console.index('"GET /patient/?q=Meier') < console.index(ARCHIVES_CONTACTED), console
            assert f"{ARCHIVES_CONTACTED}1 von 2 erreichbar." in program.log
            assert "Remote Proxy nicht erreichbar: " in program.log
            assert client.get("/").status_code == 200
        finally:
            program.stop()


def test_a_busy_port_is_named_and_the_start_that_cannot_serve_completes_no_configuration(make_program):
    port = make_program().port
    second = make_program(SERVER={"PORT": str(port)}, start=False)
    # Only some sections: a start that serves would add the others and a secret key.
    written = second.config_file.read_bytes()
    assert "SECRET_KEY" not in second.config.get("APP", {})
    assert second.run("-standalone") == 1
    assert f"Port {port} ist bereits belegt! Der Dienst/Server läuft vermutlich schon." in second.log
    assert second.config_file.read_bytes() == written


@pytest.mark.parametrize("file, content, message", [
    ("config.json", '{"SERVER": {"THREADS": 0}}', "SERVER.THREADS"),
    ("config.json", '{"SERVER": {"PORT": "https"}}', "SERVER.PORT"),
    ("config.json", '{"LOGGING": []}', "LOGGING ist kein JSON-Objekt"),
    ("config.json", "[]", "config.json"),
    ("secrets.json", "[]", "secrets.json"),
    ("secrets.json", '{"MAIL_PASSWORD": "kept",}', "secrets.json"),
])
def test_unusable_files_end_the_start_and_keep_what_they_hold(make_program, file, content, message):
    program = make_program(start=False)
    (program.data / file).write_text(content)
    assert program.run("-standalone") == 1
    assert message in program.console.splitlines()[-1]
    assert "SERVER" in content or (program.data / file).read_text() == content


def test_an_interrupt_while_the_certificates_are_made_ends_cleanly(tmp_path):
    program = Program(tmp_path, SSL=TLS)
    program.launch("-standalone")
    wait_until(lambda: "Starting Orvanis 4 Web Service..." in program.console)
    program.stop()
    assert "Shutting down via Ctrl+C..." in program.log


def test_a_termination_signal_ends_the_program_like_ctrl_c(make_program):
    program = make_program()
    process = program.process
    process.send_signal(signal.SIGTERM)
    assert process.wait(90) == 0
    assert "Shutting down Orvanis 4 Web Service due to KeyboardInterrupt..." in program.log
    program.process = None


@pytest.mark.parametrize("arguments, message", [
    ([], "Fehler beim Starten des Service-Dispatchers: "),
    (["--standalone"], "Fehler beim Ausführen von HandleCommandLine: Unbekannte Option: --standalone"),
    (["install"], "Fehler beim Ausführen von HandleCommandLine: Auf diesem System gibt es keine Dienstverwaltung."),
    (["--help"], "Fehler beim Ausführen von HandleCommandLine: Unbekannte Option: --help"),
    (["--password", "hunter2", "--password=hunter2", "install"], "'--password', '***', '--password=***', 'install']"),
])
def test_service_modes_fail_plainly_without_a_service_manager(make_program, arguments, message):
    program = make_program(start=False)
    assert program.run(*arguments) == 1
    gateway = (program.data / "logs" / "gateway.log").read_text()
    assert gateway.startswith("--- Service Log Redirection Initialized: ")
    assert message in program.log
    assert "hunter2" not in program.log + program.console + gateway
    # The terminal says why the start ends and how else to start, and the log names the settings in use.
    assert "Auf diesem System gibt es keine Dienstverwaltung. Bitte mit -standalone starten." in program.console
    assert "Aufruf: '" in program.console and "--startup" in program.console
    # And the command's own outcome, as the log has it, with none of the entries of the log.
    if arguments:
        if message.startswith("Fehler beim Ausführen von HandleCommandLine: "):
            assert message.removeprefix("Fehler beim Ausführen von HandleCommandLine: ") in program.console
        assert "] INFO in " not in program.console and "] ERROR in " not in program.console
    assert f"Konfiguration: {program.config_file}" in program.log


def test_only_a_start_that_serves_writes_a_configuration_beside_the_program(make_program, tmp_path):
    folder = copy_program_folder(tmp_path / "bin")
    program = make_program(bin_folder=folder, start=False)
    program.config_file.unlink()
    for arguments in [[], ["--help"], ["frobnicate"], ["--wait", "bald", "start"], ["install"], ["stop"]]:
        assert program.run(*arguments) == 1
        assert not (folder / "config.json").exists() and not program.config_file.exists(), arguments
    assert program.log.count("Konfiguration: ") == 6
    # Nor does it reach the archives, or look for them.
    assert "Datenquellen-Healthcheck gestartet" not in program.log
    # On the default port, which another program may hold: then this start cannot serve, and writes nothing either.
    program.launch("-standalone")
    wait_until(lambda: (folder / "config.json").exists() or program.process.poll() is not None, "the configuration")
    if program.process.poll() is None:
        program.kill()
        assert json.loads((folder / "config.json").read_text())["APP"]["SECRET_KEY"]
    else:
        program.kill()
        assert "ist bereits belegt!" in program.log and not (folder / "config.json").exists()


def test_request_lines_show_no_secrets(make_program):
    program = make_program()
    for target in ["/reset-password/S3CRET", "/sso/login/S3CRET", "/status?a=1&api_key=S3CRET", "/patient/?api%5Fkey=S3CRET"]:
        program.client().get(target, follow=True)
    program.stop()
    assert "/status?a=1&api_key=***" in program.console
    assert "S3CRET" not in program.console + program.log


def test_the_log_is_rotated_within_its_limits(make_program):
    program = make_program(LOGGING={"MAX_BYTES": 250, "BACKUP_COUNT": 2})
    program.stop()
    sizes = {path.name: path.stat().st_size for path in (program.data / "logs").iterdir()}
    assert sorted(sizes) == ["Service.log", "Service.log.1", "Service.log.2"] and max(sizes.values()) < 250
    assert "Shutting down" in program.log
    # The administrator's guide names them so.
    [files] = [line for line in (ROOT / "docs" / "administration.md").read_text("utf-8").splitlines()
               if line.startswith("| `logs/` |")]
    assert re.findall(r"`(Service[^`]*)`", files) == ["Service.log", "Service.log.1", "Service.log.2"]


@pytest.mark.parametrize("ssl, secure", [(TLS, True), ({"ENABLED": False}, False)])
def test_login_cookies_are_hidden_from_scripts_and_sent_only_over_tls_under_tls(make_program, ssl, secure):
    program = make_program(SSL=ssl)
    answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD, "remember": "on"})
    assert answer.status_code == 302
    cookies = answer.raw.headers.getlist("Set-Cookie")
    assert cookies, "the login set no cookie"
    for cookie in cookies:
        attributes = {part.strip().split("=")[0].lower() for part in cookie.split(";")[1:]}
        assert {"httponly", "path"} <= attributes, cookie
        assert "samesite=lax" in cookie.lower().replace(" ", ""), cookie
        assert ("secure" in attributes) == secure, cookie
