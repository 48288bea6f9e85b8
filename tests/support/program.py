"""Runs the built program with a data directory and a port of its own."""

import hashlib
import json
import os
import random
import resource
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time
from contextlib import closing
from pathlib import Path
from urllib.parse import quote, urlsplit

import pytest
import requests

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / os.environ.get("TAVRINOX_PRESET", "release")
ADMIN_PASSWORD = "erstes-passwort"
# The settings that hold a secret, in any section of config.json; every value of secrets.json is one too.
SECRET_SETTINGS = {"PWD", "PASSWORD", "KEYVAULT_PASSWORD", "API_KEY", "GITEA_TOKEN", "BRIDGE_GITEA_TOKEN", "SECRET_KEY"}
# Shorter values would be found by chance.
SHORTEST_SECRET = 4
# The answers whose purpose is a new secret, which the test may then configure.
HANDS_OUT_A_SECRET = {"/admin/api/generate_secret"}
# Larger answers are images, volumes and archives, which carry no text of the program's.
LARGEST_RECORDED_ANSWER = 1 << 20
# Once the recorded answers outgrow this, they are searched for secrets at once and only the last of them are kept,
# so that a long run fills no disk.
ANSWER_LOG_LIMIT = 64 << 20

# AddressSanitizer keeps freed memory in quarantine and adds shadow memory, so a peak there says nothing of the
# program's own; the release build's run of a test that measures it is the one that counts.
measures_peak_memory = pytest.mark.skipif(os.environ.get("TAVRINOX_PRESET", "release") != "release",
                                          reason="the peak of an instrumented build includes the sanitizer's own memory")

# What the program logs once every archive has answered its first contact or failed it, each within its time limit.
ARCHIVES_CONTACTED = "Erster Kontakt zu den Datenquellen beendet: "

_port_claims = []
# Every program that this test process has set up, for the search for leaked secrets at the end.
started_programs = []


def free_port():
    """A port that nothing listens on and that no other test process will be given."""
    while True:
        port = random.SystemRandom().randrange(12000, 32000)  # below those of outgoing connections
        claim = socket.socket(socket.AF_UNIX)
        try:
            claim.bind(f"\0tavrinox-test-port-{port}")
            socket.create_server(("127.0.0.1", port)).close()
        except OSError:
            claim.close()
        else:
            _port_claims.append(claim)
            return port


def is_listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def listens_itself(process, port):
    """Whether `process`, and not another that took the port first, listens on `port`."""
    listeners = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # 0A: listening
                    listeners.add(f"socket:[{fields[9]}]")
    try:
        descriptors = list(Path(f"/proc/{process.pid}/fd").iterdir()) if listeners else []
    except OSError:  # the process has ended
        return False
    for descriptor in descriptors:
        try:
            if os.readlink(descriptor) in listeners:
                return True
        except OSError:
            pass
    return False


def wait_until(condition, what="the condition", timeout=90):
    """Returns the first true result of `condition`."""
    deadline = time.monotonic() + timeout
    while not (result := condition()):
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.02)
    return result


def check_search_of_an_overfull_list(program, query, overfull_message, is_asked_row):
    """Searches `query` twice beside a source that lists 100,000 patients, of which 20 were asked for: the program
    keeps only the rows asked for, which `is_asked_row` tells, holds the answer itself once while it reads it, and
    logs `overfull_message` once."""
    client = program.login()
    program.reset_peak()
    resident = program.status("VmRSS")

    rows = client.search(query)
    # The answer itself, some 20 to 26 MiB.
    assert program.status("VmHWM") - resident < 64 << 10
    assert 0 < len(rows) <= 20
    assert all(is_asked_row(row) for row in rows), rows
    client.search(query)
    assert program.log.count(overfull_message) == 1


def copy_program_folder(destination):
    """A private copy of the built folder, for tests that change or add to it."""
    return Path(shutil.copytree(BUILD / "bin", destination))


def secrets_in(settings):
    """The texts of the values under secret keys, at any depth."""
    found = set()
    if isinstance(settings, dict):
        for key, value in settings.items():
            if key in SECRET_SETTINGS and isinstance(value, (str, int)) and value not in ("", None):
                found.add(str(value))
            else:
                found |= secrets_in(value)
    elif isinstance(settings, list):
        for item in settings:
            found |= secrets_in(item)
    return found


class Client(requests.Session):
    """A browser's cookies without its habits: takes paths for URLs and follows no redirect unless told to."""

    def __init__(self, program):
        super().__init__()
        self.program = program
        self.trust_env = False
        self.verify = str(program.ca_file)

    def request(self, method, url, *, follow=False, **options):
        options["allow_redirects"] = follow
        options.setdefault("timeout", 120)
        answer = super().request(method, self.program.url + url if url.startswith("/") else url, **options)
        if not options.get("stream") and urlsplit(answer.url).path not in HANDS_OUT_A_SECRET:
            self.program.record_answer(answer)
        return answer

    def search(self, query):
        """The rows that the patient search answers to the page's script."""
        answer = self.get("/patient/", params={"q": query}, headers={"X-Requested-With": "XMLHttpRequest"})
        assert answer.status_code == 200, answer.text[:2000]
        return answer.json()

    def flashes(self, page):
        """The messages, as (category, text), that `page` shows of those that earlier answers left."""
        return re.findall(r'class="flash-msg flash-(\w+)">.*?</i>([^<]*)', self.get(page).text, re.S)

    def open_patient(self, row):
        """Makes a row of the search the active patient, as a click on it does, and returns the answer."""
        answer = self.get("/patient/recent/open/" + quote(row["id"]))
        assert answer.status_code == 302, answer.text[:2000]
        return answer


class Program:
    """`sections` are those of config.json, e.g. DATA_SOURCES={...}. TLS is off unless SSL says otherwise.
    `open_files` is the program's hard and soft limit of open descriptors, where given."""

    def __init__(self, folder, *, bin_folder=BUILD / "bin", env=None, stored_secrets=None, open_files=None,
                 **sections):
        self.folder = Path(folder)
        self.executable = Path(bin_folder) / "tavrinox"
        self.env = {**os.environ, "PROGRAMDATA": str(self.folder), **(env or {})}
        self.data = self.folder / "Orvanis 4 Web"
        self.config_file = self.data / "config.json"
        self.secrets_file = self.data / "secrets.json"
        self.ca_file = self.data / "certs" / "ca.crt"
        self.process = None
        self.open_files = open_files

        config = {"SSL": {"ENABLED": False}, **sections}
        # A port that the test names is its to keep; one chosen here is changed when another program takes it first.
        self.port_is_chosen = "PORT" not in config.get("SERVER", {})
        config["SERVER"] = {"PORT": free_port(), **config.get("SERVER", {})}
        self.port = int(config["SERVER"]["PORT"])
        self.url = f"https://localhost:{self.port}" if config["SSL"].get("ENABLED", True) else f"http://127.0.0.1:{self.port}"
        self.data.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(json.dumps(config))
        stored = {"INITIAL_ADMIN_PASSWORD": ADMIN_PASSWORD, **(stored_secrets or {})}
        self.secrets_file.write_text(json.dumps(stored))
        self.answers_file = self.folder / "answers.log"
        self.earlier_answers_file = self.folder / "answers.1.log"
        self._answers_lock = threading.Lock()
        self._earlier_leaks = set()
        self.configured_secrets = secrets_in(config) | {str(value) for value in stored.values()}
        started_programs.append(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()

    def launch(self, *arguments):
        with open(self.folder / "console.log", "ab") as console:
            self.process = subprocess.Popen([self.executable, *arguments], env=self.env, cwd=self.folder,
                                            stdin=subprocess.DEVNULL, stdout=console, stderr=console,
                                            preexec_fn=self._limit_open_files if self.open_files else None)

    def _limit_open_files(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, self.open_files))

    def start(self):
        """Returns once the program answers and its archives have answered, as most tests expect them to."""
        while True:
            console = self.console if (self.folder / "console.log").exists() else ""
            contacts = console.count(ARCHIVES_CONTACTED)
            # A level above INFO, as a saved settings page may leave it, hides the line.
            try:
                tells = str(self.config["LOGGING"]["LEVEL"]).upper() in ("INFO", "DEBUG")
            except (OSError, ValueError, KeyError, TypeError):
                tells = True
            self.launch("-standalone")
            wait_until(lambda: self.process.poll() is not None
                       or ((not tells or self.console.count(ARCHIVES_CONTACTED) > contacts)
                           and listens_itself(self.process, self.port) and self.answers()),
                       "the program to answer and to have contacted its archives")
            if self.process.poll() is None:
                return self
            taken = f"Port {self.port} ist bereits belegt" in self.console[len(console):]
            assert taken and self.port_is_chosen, self.console
            self.process = None
            self._move_to(free_port())

    def _move_to(self, port):
        config = self.config
        config["SERVER"]["PORT"] = port
        self.config_file.write_text(json.dumps(config))
        self.port = port
        self.url = re.sub(r":\d+$", f":{port}", self.url)

    def answers(self):
        """Whether the program answers a request. A port that takes connections is not yet enough: the program
        completes its configuration files between listening and serving."""
        if not is_listening(self.port) or (self.url.startswith("https:") and not self.ca_file.exists()):
            return False
        try:
            requests.get(self.url + "/login", verify=str(self.ca_file), allow_redirects=False, timeout=30)
        except requests.exceptions.SSLError:
            return True  # a handshake refused, as for a missing client certificate, is already the program's answer
        except requests.RequestException:
            return False
        return True

    def run(self, *arguments):
        """Runs a start that is expected to end by itself, and returns its exit code."""
        self.launch(*arguments)
        return self._wait()

    def stop(self):
        """Presses Ctrl+C, and fails if the program had crashed or does not end cleanly."""
        if self.process:
            self.process.send_signal(signal.SIGINT)
            assert self._wait() == 0, self.console[-8000:]

    def kill(self):
        self.process.kill()
        self._wait()

    def _wait(self):
        process, self.process = self.process, None
        try:
            process.wait(90)
        finally:
            process.kill()
        console = self.console
        assert "Sanitizer" not in console and "runtime error:" not in console, console[-20000:]
        return process.returncode

    def record_answer(self, answer):
        """Keeps what the program answered, for the search for leaked secrets. Thread-safe."""
        body = answer.content if len(answer.content) <= LARGEST_RECORDED_ANSWER else b""
        head = "".join(f"{name}: {value}\n" for name, value in answer.headers.items())
        with self._answers_lock:
            with open(self.answers_file, "ab") as record:
                record.write(f"{answer.request.method} {answer.url} {answer.status_code}\n{head}\n".encode() + body)
                full = record.tell() > ANSWER_LOG_LIMIT
            if full:
                self._earlier_leaks |= set(self._leaks_in([self.answers_file]))
                self.answers_file.replace(self.earlier_answers_file)

    def leaked_secrets(self):
        """The configured secrets, with each file of logs or recorded answers that holds one."""
        records = [self.answers_file, self.folder / "console.log", *self.data.glob("logs/*")]
        with self._answers_lock:
            return sorted(self._earlier_leaks | set(self._leaks_in(records)))

    def _leaks_in(self, records):
        secrets = set(self.configured_secrets)
        for path, stored_secrets in [(self.config_file, False), (self.secrets_file, True)]:
            try:
                document = json.loads(path.read_text("utf-8"))
            except (OSError, ValueError):
                continue
            if stored_secrets and isinstance(document, dict):
                secrets |= {str(value) for value in document.values()}
            else:
                secrets |= secrets_in(document)
        secrets = {secret for secret in secrets if len(secret) >= SHORTEST_SECRET and secret != "********"}
        leaks = []
        for path in records:
            content = path.read_bytes() if path.is_file() else b""
            leaks += [(secret, str(path)) for secret in secrets if secret.encode() in content]
        return leaks

    @property
    def console(self):
        return (self.folder / "console.log").read_text("utf-8", "replace")

    @property
    def log(self):
        return (self.data / "logs" / "Service.log").read_text("utf-8", "replace")

    @property
    def config(self):
        return json.loads(self.config_file.read_text("utf-8"))

    def status(self, name):
        """A number of /proc/<pid>/status: "Threads", or in kB "VmRSS" and its peak "VmHWM"."""
        lines = Path(f"/proc/{self.process.pid}/status").read_text().splitlines()
        return next(int(line.split()[1]) for line in lines if line.startswith(name + ":"))

    def reset_peak(self):
        """Starts "VmHWM" anew from the memory resident now, so that it shows the peak of what follows alone."""
        Path(f"/proc/{self.process.pid}/clear_refs").write_text("5")

    def open_file_bytes(self, folder):
        """The size of the files below `folder` that the program has open, also those it has deleted since."""
        total = 0
        for descriptor in Path(f"/proc/{self.process.pid}/fd").iterdir():
            try:
                if os.readlink(descriptor).startswith(str(folder) + "/"):
                    total += descriptor.stat().st_size
            except FileNotFoundError:
                pass  # closed meanwhile
        return total

    def sql(self, statement, *parameters):
        """Runs a statement on users.db and returns its rows."""
        with closing(sqlite3.connect(self.data / "users.db", timeout=30)) as database, database:
            return database.execute(statement, parameters).fetchall()

    def add_user(self, username, password="geheim", role="Benutzer", **columns):
        """Returns the id of the new account."""
        digest = hashlib.pbkdf2_hmac("sha256", password.encode(), b"salt", 1).hex()
        row = {"username": username, "password_hash": f"pbkdf2:sha256:1$salt${digest}", "role": role, **columns}
        statement = f"INSERT INTO user ({', '.join(row)}) VALUES ({', '.join('?' * len(row))}) RETURNING id"
        return self.sql(statement, *row.values())[0][0]

    def client(self):
        return Client(self)

    def login(self, username="admin", password=ADMIN_PASSWORD, **fields):
        client = self.client()
        answer = client.post("/login", data={"username": username, "password": password, **fields})
        assert answer.status_code == 302, "the login was refused"
        return client

    def api_client(self):
        """A client that sends the API key of a new account."""
        client = self.client()
        client.headers["X-API-KEY"] = key = secrets.token_urlsafe(32)
        self.add_user(f"pvs-{key[:6]}", api_key=key)
        return client
