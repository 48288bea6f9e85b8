"""A bounded soak of the sample practice on loopback.

Usage: python3 -m tests.soak [SECONDS [FOLDER]] (default 300 s, in a temporary folder)

A FOLDER that is given is kept afterwards, with the program's log, for a look at what the soak found.

Fifty users log in, search, open patients, view thumbnails and images, export and upload, against every
sample source, while an administrator saves the settings and the Orvanis database file, the bridge and the
stand-in peers go away and come back. In a few more browsers, a page keeps one patient open and goes on
importing, exporting and fetching that patient's images while the practice software switches the browser's
patient by single sign-on. It fails on a crash, on a request left without an answer, on any answer that
belongs to another patient than the one asked for, on any upload, export or DICOM filed or named under
another patient than the page's, on memory, threads or descriptors that keep growing, and on a source that
does not come back by itself once its peer has returned.
"""

import io
import json
import os
import random
import secrets
import sys
import tempfile
import threading
import time
import zipfile
from collections import Counter
from pathlib import Path
from urllib.parse import quote, urlsplit

import pydicom
import requests
from PIL import Image

from samples.__main__ import make_samples
from samples.people import people
from samples.stand_ins import start_server, stop_servers
from tests.support.program import Program, free_port

USERS = 50
# Browsers in which a page of one patient stays open while the practice software switches the patient.
STALE_PAGES = 8
ANSWER_BOUND = 30  # seconds; a request without an answer by then counts as a hang
# An export holds every image before its first byte, and waits for an image whose archive is busy up to two minutes
# rather than leave it out: only beyond that, and the time to pack, is it a hang. Slower than ANSWER_BOUND is counted.
EXPORT_BOUND = 120 + ANSWER_BOUND
RECOVERY_BOUND = 60  # seconds for a source to be found again once its peer is back
SOURCES = {"orvanis", "dbswin", "romexis", "kestrova", "zweigpraxis"}
# The first six of the sample practice are kept by every archive.
SHARED = people(6)
PEOPLE = {person.card_id: person for person in people(40)}
AJAX = {"X-Requested-With": "XMLHttpRequest"}


class LoginEnded(Exception):
    """The program sent a request of a logged-in user to the login page."""


def is_login_page(answer):
    return answer.is_redirect and urlsplit(answer.headers.get("Location", "")).path == "/login"


class Findings:
    """What the users and the disturbances report, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []
        self.fault_count = 0
        self.counts = Counter()
        self.started = time.time()  # when the users begin; older imports are the samples' own

    def fault(self, text):
        """Keeps `text` with the seconds since the users began, so that it can be laid beside the program's log."""
        with self.lock:
            self.fault_count += 1
            if len(self.faults) < 200:
                self.faults.append(f"[{time.time() - self.started:5.0f} s] {text}")

    def count(self, what, amount=1):
        with self.lock:
            self.counts[what] += amount


def same_person(name, person):
    text = str(name).replace("^", " ").replace(",", " ")
    return person.last_name in text and person.first_name in text


class Peers:
    """The stand-in servers, on fixed ports so that a peer that returns is found at its old address."""

    def __init__(self, folder, sources):
        self.folder = folder
        self.ports = {"romexis": free_port(), "zweigpraxis": free_port()}
        self.processes = {}
        # The release server that offers the bridge's program stays up: the bridge is what goes away.
        self.release_server, address = start_server("kestrova", self._archive("kestrova"))
        sources["kestrova"].update(address)
        try:
            for key in self.ports:
                sources[key].update(self.start(key))
        except BaseException:
            self.stop_all()
            raise

    def _archive(self, key):
        return self.folder / "archives" / key

    def start(self, key):
        """Starts a peer, and returns the settings that give its address."""
        self.processes[key], address = start_server(key, self._archive(key), self.ports[key])
        return address

    def stop(self, key):
        stop_servers(self.processes.pop(key))

    def stop_all(self):
        stop_servers([*self.release_server, *(process for started in self.processes.values() for process in started)])
        self.processes.clear()


def bridges(vault):
    found = []
    for path in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if vault.encode() in path.read_bytes():
                found.append(int(path.parent.name))
        except OSError:
            pass
    return found


class User:
    def __init__(self, program, name, findings, stop):
        self.program = program
        self.name = name
        self.findings = findings
        self.stop = stop
        self.random = random.Random(name)
        self.client = None
        self.kind = ""  # in front of what the user counts

    def get(self, path, **options):
        return self.request("GET", path, **options)

    def request(self, method, path, bound=ANSWER_BOUND, **options):
        started = time.monotonic()
        try:
            answer = self.client.request(method, path, timeout=bound, **options)
        except requests.Timeout:
            self.findings.fault(f"hang: {method} {path} had no answer within {bound} s")
            raise
        except requests.ConnectionError as error:
            self.findings.fault(f"connection lost: {method} {path}: {error}")
            raise
        self.findings.count("requests")
        self.findings.count("seconds", time.monotonic() - started)
        if answer.status_code >= 500:
            self.findings.count(f"status {answer.status_code} on {path}")
        # The users never log out, so a login that ends under them is a fault. An address of the program's own
        # (the sign-on's) is a login, which the caller judges.
        if path.startswith("/") and path != "/login" and is_login_page(answer):
            self.findings.fault(f"the login of {self.name} ended: {method} {path} was sent to the login page")
            raise LoginEnded
        return answer

    def log_in(self):
        """A new browser session, logged in; whether the program let the user in."""
        self.client = self.program.client()
        answer = self.request("POST", "/login", data={"username": self.name, "password": "geheim"})
        if answer.status_code != 302 or is_login_page(answer):
            self.findings.fault(f"login of {self.name} refused: {answer.status_code}")
            return False
        return True

    def run(self):
        while not self.stop.is_set():
            try:
                if not self.log_in():
                    return
                for _ in range(self.random.randint(3, 8)):
                    if self.stop.is_set():
                        return
                    self.visit(self.random.choice(list(PEOPLE.values())[:36]))
            except LoginEnded:
                pass
            except (requests.Timeout, requests.ConnectionError):
                time.sleep(1)
            except Exception as error:  # a malformed answer is a finding, not the end of the soak
                self.findings.fault(f"{self.name}: {type(error).__name__}: {error}")

    def visit(self, person):
        rows = self.get("/patient/", params={"q": person.last_name}, headers=AJAX)
        if rows.status_code != 200:
            self.findings.count("search refused")
            return
        matches = [row for row in rows.json() if row.get("karteinummer") == person.card_id]
        for row in rows.json():
            if row.get("karteinummer") in PEOPLE and PEOPLE[row["karteinummer"]].last_name != row.get("nachname"):
                self.findings.fault(f"search row of another patient: {row}")
        # An archive that did not answer in time is named to the page, which says that its patients may be missing.
        if not matches and rows.headers.get("X-Archives-Not-Answering"):
            self.findings.count("searches that named archives not answering")
            return
        if len(matches) != 1:
            self.findings.fault(f"search for {person.last_name} found {len(matches)} rows of card {person.card_id}"
                                f"{'' if matches else ', and no archive was said not to answer'}")
            return
        row = matches[0]
        self.findings.count("sources seen", len(row.get("sources", {})))
        opened = self.get("/patient/recent/open/" + quote(row["id"]))
        if opened.status_code != 302 or "untersuchung" not in opened.headers.get("Location", ""):
            self.findings.count("open refused")
            return
        images = self.get("/patient/api/get_active_patient_images")
        if images.status_code != 200:
            self.findings.count("images refused")
            return
        body = images.json()
        patient = body.get("patient") or {}
        if patient.get("nachname") not in (None, person.last_name):
            self.findings.fault(f"the active patient is {patient.get('nachname')}, not {person.last_name}")
        recordings = [record for record in body.get("aufnahmen", []) if record.get("orig")]
        for record in self.random.sample(recordings, min(3, len(recordings))):
            self.view(person, record)
        if recordings and self.random.random() < 0.2:
            self.export(person, row["id"], self.random.sample(recordings, min(2, len(recordings))))
        if self.random.random() < 0.1:
            self.upload(person, row["id"])

    def view(self, person, record):
        thumbnail = self.get("/patient/api/thumbnail", params={"path": record["path"]})
        if thumbnail.status_code == 200:
            Image.open(io.BytesIO(thumbnail.content)).verify()
            self.findings.count("thumbnails")
        if str(record.get("typ", "")).upper().startswith(("DVT", "CT", "3D", "VOL")):
            return
        original = self.get("/patient/api/get_dicom_raw", params={"path": record["orig"], "format": "dicom"})
        if original.status_code != 200:
            self.findings.count(f"image status {original.status_code}")
            return
        self.check_dicom(person, original.content, record["orig"])

    def check_dicom(self, person, content, what):
        """Counts a DICOM file of the person; any other is a fault."""
        try:
            data = pydicom.dcmread(io.BytesIO(content), stop_before_pixels=True)
        except Exception:
            self.findings.count("images not DICOM")
            return
        name, patient_id = str(data.get("PatientName", "")), str(data.get("PatientID", ""))
        if (name and not same_person(name, person)) or (not name and patient_id != person.card_id):
            self.findings.fault(f"{what} asked for {person.last_name}, {person.first_name} ({person.card_id}) "
                                f"answered {name!r} ({patient_id})")
        else:
            self.findings.count("images checked")

    def export(self, person, patient_id, recordings, counted="exports"):
        images = [{"id": record["orig"], "original": "/patient/api/get_dicom_raw?path=" + quote(record["orig"]),
                   "label": f"{record.get('typ')} {record.get('datum')}"} for record in recordings]
        started = time.monotonic()
        answer = self.request("POST", "/ausgabe/api/export-zip", bound=EXPORT_BOUND,
                              json={"patient_id": patient_id, "images": images})
        if time.monotonic() - started > ANSWER_BOUND:
            self.findings.count(f"{self.kind}exports answered after more than {ANSWER_BOUND} s")
        if answer.status_code != 200:
            self.findings.count(f"{self.kind}export status {answer.status_code}")
            return
        with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
            for name in archive.namelist():
                if name.lower().endswith(".dcm"):
                    self.check_dicom(person, archive.read(name), "export " + name)
        self.findings.count(counted)

    def upload(self, person, patient_id, counted="uploads"):
        buffer = io.BytesIO()
        Image.new("L", (32, 24), self.random.randrange(256)).save(buffer, "PNG")
        answer = self.request("POST", "/aufnahme/api/upload", data={"patient_id": patient_id},
                              files={"file": ("kamera.png", buffer.getvalue(), "image/png")})
        if answer.status_code == 200 and answer.json().get("status") == "saved":
            # An Orvanis import is filed in the folder of the patient's GUID.
            folder = answer.json().get("path", "").partition("PENDING_IMPORT::")[2].split("\\")[0]
            if folder and folder != person.guid:
                self.findings.fault(f"an upload from the page of {person.last_name}, {person.first_name} was filed "
                                    f"under {folder}")
            self.findings.count(counted)
        else:
            self.findings.count(f"{self.kind}upload status {answer.status_code}")


class StalePage(User):
    """A page of one patient that stays open in a browser whose patient the practice software switches by single
    sign-on. The page goes on acting for its own patient: each answer is either a refusal or that patient's."""

    def __init__(self, program, name, findings, stop, api):
        super().__init__(program, name, findings, stop)
        self.api = api
        self.kind = "stale page "

    def run(self):
        if not self.log_in():
            return
        switcher = threading.Thread(target=self.switch_patients, daemon=True)
        switcher.start()
        while not self.stop.is_set():
            try:
                self.keep_page_open(self.random.choice(list(PEOPLE.values())[:36]))
            except LoginEnded:
                # As its user would, who finds the login page in the browser: in the same browser session.
                answer = self.request("POST", "/login", data={"username": self.name, "password": "geheim"})
                if answer.status_code != 302 or is_login_page(answer):
                    self.findings.fault(f"login of {self.name} refused: {answer.status_code}")
                    break
            except (requests.Timeout, requests.ConnectionError):
                time.sleep(1)
            except Exception as error:
                self.findings.fault(f"{self.name}: {type(error).__name__}: {error}")
        switcher.join(ANSWER_BOUND)

    def switch_patients(self):
        """The practice software: hands the browser another patient now and then, in the same browser session."""
        switches = random.Random(self.name + " practice software")
        while not self.stop.wait(switches.uniform(0.2, 1.5)):
            person = switches.choice(list(PEOPLE.values())[:36])
            identity = {"LASTNAME": person.last_name, "FIRSTNAME": person.first_name,
                        "BIRTHDAY": person.birthday.strftime("%d.%m.%Y")}
            try:
                handoff = self.api.post("/api/create_sso_session", json={"PATIENT": identity}, timeout=ANSWER_BOUND)
                if handoff.status_code != 200:
                    self.findings.count(f"sign-on status {handoff.status_code}")
                    continue
                answer = self.request("GET", handoff.json()["sso_login_url"])
                switched = answer.status_code == 302 and not is_login_page(answer)
                self.findings.count("sign-on switches" if switched else "sign-on refused")
            except requests.RequestException:
                self.findings.count("sign-on lost")

    def keep_page_open(self, person):
        rows = self.get("/patient/", params={"q": person.last_name}, headers=AJAX)
        matches = [row for row in rows.json() if row.get("karteinummer") == person.card_id] \
            if rows.status_code == 200 else []
        if len(matches) != 1:
            return
        patient_id = matches[0]["id"]
        if self.get("/patient/recent/open/" + quote(patient_id)).status_code != 302:
            return
        images = self.get("/patient/api/get_active_patient_images", params={"patient_id": patient_id})
        if images.status_code == 409:
            self.findings.count("stale pages refused")
            return
        if images.status_code != 200:
            return
        recordings = [record for record in images.json().get("aufnahmen", []) if record.get("orig")
                      and not str(record.get("typ", "")).upper().startswith(("DVT", "CT", "3D", "VOL"))]
        # The page stays as it was rendered, while the sign-on may select someone else at any moment.
        for _ in range(self.random.randint(3, 8)):
            if self.stop.is_set():
                return
            action = self.random.choice(["upload", "export", "dicom"] if recordings else ["upload"])
            if action == "upload":
                self.upload(person, patient_id, counted="stale page uploads")
            elif action == "export":
                self.export(person, patient_id, self.random.sample(recordings, min(2, len(recordings))),
                            counted="stale page exports")
            else:
                record = self.random.choice(recordings)
                answer = self.get("/patient/api/get_dicom_raw", params={"path": record["orig"], "format": "dicom"})
                if answer.status_code == 200:
                    self.check_dicom(person, answer.content, record["orig"])
                    self.findings.count("stale page images")
                else:
                    self.findings.count(f"stale page image status {answer.status_code}")


def missing_sources(client):
    """The sources that do not find a patient whom every archive keeps."""
    try:
        rows = client.get("/patient/", params={"q": SHARED[1].last_name}, headers=AJAX, timeout=ANSWER_BOUND)
        [row] = [row for row in rows.json() if row.get("karteinummer") == SHARED[1].card_id]
        return SOURCES - set(row.get("sources", {}))
    except Exception as error:
        return {f"({type(error).__name__})"}


def all_sources_found(client, seconds):
    """Whether every source finds the shared patient within `seconds`."""
    deadline = time.monotonic() + seconds
    while missing_sources(client):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.5)
    return True


def thread_names(pid):
    """How many threads of the program have each name."""
    names = Counter()
    for path in Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            names[path.read_text().strip()] += 1
        except OSError:
            pass  # a thread that ended meanwhile
    return names


def sample(program):
    pid = program.process.pid
    return {"rss_kb": program.status("VmRSS"), "threads": program.status("Threads"),
            "descriptors": len(os.listdir(f"/proc/{pid}/fd")), "thread names": thread_names(pid)}


# How much the last third may exceed the middle third before it counts as growth that does not level off.
SLACK = {"rss_kb": (1.15, 48 * 1024), "threads": (1.0, 8), "descriptors": (1.0, 32)}


def levels_off(samples, what):
    third = len(samples) // 3
    middle = max(sample[what] for sample in samples[third:2 * third])
    last = max(sample[what] for sample in samples[2 * third:])
    factor, allowance = SLACK[what]
    return last <= middle * factor + allowance, middle, last


def disturb(program, peers, admin, findings, stop, folder):
    """Takes one part away at a time, brings it back, and waits for every source to be found again."""
    sources_saved = json.loads(program.config_file.read_text("utf-8"))["DATA_SOURCES"]
    database = Path(sources_saved["orvanis"]["DATABASE"]["DATABASE"])
    vault = str(folder / "archives" / "kestrova" / "archive.json")
    turn = 0
    while not stop.wait(2):
        turn += 1
        what = ["romexis", "zweigpraxis", "database", "bridge", "settings"][turn % 5]
        try:
            if what in ("romexis", "zweigpraxis"):
                peers.stop(what)
                stop.wait(3)
                peers.start(what)
            elif what == "database":
                away = database.with_name(database.name + ".away")
                database.rename(away)
                stop.wait(3)
                away.rename(database)
            elif what == "bridge":
                for pid in bridges(vault):
                    os.kill(pid, 9)
            else:
                current = json.loads(program.config_file.read_text("utf-8"))["DATA_SOURCES"]
                current["dbswin"]["LABEL"] = f"DBSWIN {turn}"
                answer = admin.post("/admin/api/data_sources/save", json=current, timeout=ANSWER_BOUND)
                if answer.status_code != 200 or answer.json().get("success") is not True:
                    findings.fault(f"settings save failed: {answer.status_code} {answer.text[:200]}")
                findings.count("settings saves")
            findings.count(f"{what} restarts" if what != "settings" else "disturbances")
            started = time.monotonic()
            while missing_sources(admin):
                if program.process.poll() is not None:
                    return
                if time.monotonic() - started > RECOVERY_BOUND:
                    findings.fault(f"{missing_sources(admin)} not back within {RECOVERY_BOUND} s after {what}")
                    break
                time.sleep(0.5)
            findings.count("recovery seconds", time.monotonic() - started)
            findings.count("recoveries")
        except requests.RequestException as error:
            findings.fault(f"the administrator's request during {what} failed: {error}")


def check_imports(folder, findings):
    """Every stored upload belongs to the patient whose folder it is in, and is whole."""
    by_guid = {person.guid: person for person in PEOPLE.values()}
    for path in (folder / "archives").rglob("*.dcm"):
        # An Orvanis import lies in <patient>\<medium>\<medium>.dcm.
        person = by_guid.get(path.parent.parent.name) or by_guid.get(path.parent.name)
        if person is None or path.stat().st_mtime < findings.started:
            continue
        data = pydicom.dcmread(path)
        if not same_person(data.PatientName, person):
            findings.fault(f"the upload {path.name} for {person.last_name} holds {data.PatientName}")
        findings.count("imports checked")


def practice_software(program, api_key):
    client = program.client()
    client.headers["X-API-KEY"] = api_key
    return client


def soak(seconds, folder):
    make_samples(folder)
    config = json.loads((folder / "Orvanis 4 Web" / "config.json").read_text("utf-8"))
    peers = Peers(folder, config["DATA_SOURCES"])
    program = Program(folder, **{key: value for key, value in config.items() if key != "SERVER"})
    findings = Findings()
    stop = threading.Event()
    samples = []
    try:
        program.start()
        admin = program.login()
        if not all_sources_found(admin, RECOVERY_BOUND):
            raise SystemExit(f"Not every source is found at the start: {missing_sources(admin)} are missing")
        # The practice software of a stale page's workstation signs on as the account that its browser is logged in
        # with: a hand-off of another account would end the browser's login, by design.
        api_keys = {number: secrets.token_urlsafe(32) for number in range(USERS, USERS + STALE_PAGES)}
        for number in range(USERS + STALE_PAGES):
            program.add_user(f"nutzer{number}", **({"api_key": api_keys[number]} if number in api_keys else {}))
        findings.started = time.time()
        users = [threading.Thread(target=User(program, f"nutzer{number}", findings, stop).run, daemon=True)
                 for number in range(USERS)]
        # Each browser has the practice software of its own workstation.
        users += [threading.Thread(target=StalePage(program, f"nutzer{number}", findings, stop,
                                                    practice_software(program, key)).run, daemon=True)
                  for number, key in api_keys.items()]
        disturber = threading.Thread(target=disturb, args=(program, peers, admin, findings, stop, folder), daemon=True)
        for thread in [*users, disturber]:
            thread.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and program.process.poll() is None:
            samples.append(sample(program))
            time.sleep(1)
        stop.set()
        crashed = program.process.poll() is not None
        for thread in [*users, disturber]:
            thread.join(ANSWER_BOUND + RECOVERY_BOUND)
            if thread.is_alive():
                findings.fault("a user is still waiting after the end of the soak")
        if crashed:
            findings.fault(f"the program ended with {program.process.returncode}: {program.console[-2000:]}")
        else:
            if not all_sources_found(admin, RECOVERY_BOUND):
                findings.fault(f"{missing_sources(admin)} not found at the end of the soak")
            check_imports(folder, findings)
            samples.append(sample(program))
            program.stop()
            for _, path in program.leaked_secrets():
                findings.fault(f"a configured secret stands in {path}")
    finally:
        stop.set()
        peers.stop_all()
        if program.process and program.process.poll() is None:
            program.kill()
    return findings, samples


def size_of(folder):
    """The bytes that the files below `folder` take on disk."""
    return sum(path.lstat().st_blocks * 512 for path in folder.rglob("*") if not path.is_symlink())


def report(findings, samples, seconds, folder, kept):
    counts = findings.counts
    requests_made = counts.pop("requests", 0)
    latency = counts.pop("seconds", 0.0) / max(requests_made, 1)
    recovery = counts.pop("recovery seconds", 0.0) / max(counts.get("recoveries", 0), 1)
    print(f"\nSoak of {seconds} s with {USERS} users and {STALE_PAGES} stale pages: {requests_made} requests, "
          f"{latency * 1000:.0f} ms on average; "
          f"a source took {recovery:.1f} s on average to be found again.")
    print("  " + ", ".join(f"{what}: {amount}" for what, amount in sorted(counts.items())))
    if len(samples) >= 6:
        for what in SLACK:
            steady, middle, last = levels_off(samples, what)
            first = samples[0][what]
            print(f"  {what}: {first} at the start, {middle} in the middle third, {last} in the last third"
                  f"{'' if steady else '  -- still growing'}")
            if not steady:
                findings.fault(f"{what} does not level off: {middle} in the middle third, {last} in the last")
        # Which threads there are, to tell a pool that keeps growing from one that has reached its size.
        for when, names in [("at the start", samples[0]["thread names"]),
                            ("at the end", samples[-1]["thread names"])]:
            print(f"  threads {when}: " + ", ".join(f"{name} {count}" for name, count in sorted(names.items())))
    for fault in findings.faults:
        print("FAULT: " + fault)
    answers = sum(path.stat().st_size for path in folder.glob("answers*.log"))
    print(f"It wrote {size_of(folder) / 1e6:.0f} MB into {folder}, {answers / 1e6:.0f} MB of them the last answers "
          f"that were searched for secrets{'' if kept else '; the folder is removed now'}.")
    if not findings.fault_count:
        print("The soak passed.")
    else:
        shown = len(findings.faults)
        print(f"The soak failed: {findings.fault_count} faults"
              f"{'' if shown == findings.fault_count else f', of which the first {shown} are shown'}.")
    return not findings.fault_count


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    if len(sys.argv) > 2:
        folder = Path(sys.argv[2]).resolve()
        folder.mkdir(parents=True, exist_ok=True)
        passed = report(*soak(seconds, folder), seconds, folder, kept=True)
    else:
        with tempfile.TemporaryDirectory(prefix="soak-") as folder:
            passed = report(*soak(seconds, Path(folder)), seconds, Path(folder), kept=False)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
