"""The server under load: large conversions at once against the decoding budget, a login beside a crowd of idle
connections from other processes, with what each of them costs in memory, a login beside strangers who trickle
large bodies, and a login beside one login's slow exports and two archives that hang."""

import json
import os
import re
import shutil
import socket
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import closing, contextmanager
from datetime import date
from urllib.parse import quote

import numpy as np
import requests

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from samples.remote_proxy import RemoteProxy
from tests.support.crowds import start_crowds
from tests.support.program import BUILD, ADMIN_PASSWORD, Program, copy_program_folder, free_port, is_listening, wait_until

from .exchange import linked_dicom_archive
from .measuring import cookie_header, milliseconds, open_patient

CONVERSIONS = 8
SIDE = 8000
IDLE_CONNECTIONS = 20_000
# Other processes hold them, as other machines would.
CROWDS = 4
# Fewer, from more processes, as the handshakes must be done before the head timeout closes the first of them.
HANDSHAKEN_CONNECTIONS = 2_000
HANDSHAKING_CROWDS = 10
# A login that takes longer is counted as this long.
LOGIN_PATIENCE_S = 15
# Strangers' connections, each announcing a body of 32 MiB and sending the first 17 KB of it.
TRICKLED_BODIES = 130
# Thread stacks, buffers and the answers on their way out are not decoding.
MARGIN_MB = 128
# One login's exports, each read at the pace of a slow line.
SLOW_EXPORTS = 10
SLOW_READ_BYTES_PER_S = 120_000
# The files of each export: DICOM files of 16 MiB, linked to spare the disk; at that pace an export outlasts the
# measurement many times over.
EXPORTED_FILES = 16
# Requests for the images of each archive that hangs, more than its share of the handlers, and the logins that
# search all archives meanwhile.
HANGING_REQUESTS = 8
SEARCHING_LOGINS = 5

def grey_radiograph(seed=1):
    """8000 x 8000 in 8 bits: a bright band over a dark background, with the sensor's noise."""
    rng = np.random.default_rng(seed)
    band = (np.sin(np.linspace(0, 12, SIDE)) * 60 + 110).astype(np.uint8)
    return (band[:, None] + rng.integers(0, 24, (SIDE, SIDE), np.uint8)).astype(np.uint8)


def measure_conversions(report, folder):
    archive = OrvanisArchive(folder / "archive")
    patient = archive.add_patient(Person("Last", "Lena", date(1970, 3, 4), "L-1"))
    archive.add_recording(patient, "gross.tif", radiographs.encode(grey_radiograph(), "TIFF"))
    archive.database.close()
    with Program(folder / "conversions", DATA_SOURCES={"orvanis": archive.settings()}) as program:
        budget_mb = int(re.search(r"Speicher zum Dekodieren von Bildern: (\d+) MiB", program.log)[1])
        client = program.login()
        open_patient(client, "Last")
        path = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"][0]["orig"]
        idle = program.status("VmHWM")

        def convert(_):
            return client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "webp"}).status_code

        with ThreadPoolExecutor(CONVERSIONS) as pool:
            statuses = list(pool.map(convert, range(CONVERSIONS)))
        assert set(statuses) <= {200, 503}, statuses
        peak_mb = (program.status("VmHWM") - idle) / 1024
    report.ratio(f"peak memory of {CONVERSIONS} WebP conversions of {SIDE * SIDE // 10**6} MP at once above idle "
                 f"({statuses.count(200)} done, {statuses.count(503)} told to come back)",
                 peak_mb, budget_mb, "MB", "the decoding budget", at_most=1, plus=MARGIN_MB)


def open_descriptors(program):
    return len(os.listdir(f"/proc/{program.process.pid}/fd"))


@contextmanager
def crowd(program, count, processes, handshake=False, port=None, upgrade=False):
    """Holds `count` idle connections to the program's web port, or to `port`, until the end of the block, and yields
    the kilobytes of resident memory that each of those it keeps has added once it has accepted them. Near its limit
    of descriptors it keeps fewer."""
    descriptors, resident = open_descriptors(program), program.status("VmRSS")
    crowds = start_crowds(port or program.port, count, processes, program.ca_file if handshake else "", upgrade)
    try:
        assert all(crowd.stdout.readline() == "open\n" for crowd in crowds)
        held, before = 0, -1
        while held < count and held != before:
            time.sleep(0.2)
            before, held = held, open_descriptors(program) - descriptors
        yield (program.status("VmRSS") - resident) / max(held, 1)
    finally:
        for crowd in crowds:
            crowd.stdin.close()
            crowd.wait(60)


def measure_login_beside_idle_connections(report, folder, tls):
    kind = "TLS" if tls else "plain HTTP"
    with Program(folder / f"crowd-{kind}", SSL={"ENABLED": tls}) as program:
        with crowd(program, IDLE_CONNECTIONS, CROWDS) as each_kb:
            opened = time.perf_counter()

            def login():
                answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                               timeout=60)
                assert answer.status_code == 302

            took = milliseconds(login, repeat=5)
            # The idle connections have not been closed for their silence yet.
            assert time.perf_counter() - opened < 10
    report.limit(f"a login beside {IDLE_CONNECTIONS:,} idle connections, {kind}", took, "ms", at_most=1000)
    # The socket, the connection and its reader; with TLS no session yet, which alone would take 8 KB.
    report.limit(f"memory per silent connection, {kind}", each_kb, "KB", at_most=6)


def measure_login_beside_idle_voice_connections(report, folder):
    """A crowd that asks the voice port for WebSockets, without a login, of a program that may hold just as many
    descriptors; the speech library is the tests' stand-in."""
    bin_folder = copy_program_folder(folder / "voice-bin")
    shutil.copy(BUILD / "libspeech_stand_in.so", bin_folder / "runtime" / "vosk" / "libvosk.so")
    voice_port = free_port()
    program = Program(folder / "voice-crowd", bin_folder=bin_folder, VOICE={"ENABLED": True, "PORT": voice_port},
                      open_files=IDLE_CONNECTIONS)
    (program.folder / "models" / "vosk-model-small-de").mkdir(parents=True)
    with program:
        wait_until(lambda: is_listening(voice_port), "the voice server to listen")
        with crowd(program, IDLE_CONNECTIONS, CROWDS, port=voice_port, upgrade=True):
            def login():
                answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                               timeout=LOGIN_PATIENCE_S)
                assert answer.status_code == 302

            try:
                took = milliseconds(login, repeat=5)
            except requests.RequestException:
                took = LOGIN_PATIENCE_S * 1000
    report.limit(f"a login beside {IDLE_CONNECTIONS:,} idle voice connections, plain HTTP", took, "ms", at_most=1000)


def measure_handshaken_connections(report, folder):
    with Program(folder / "handshaken", SSL={"ENABLED": True}) as program:
        assert program.client().get("/static/sw.js").status_code == 200
        with crowd(program, HANDSHAKEN_CONNECTIONS, HANDSHAKING_CROWDS, handshake=True) as each_kb:
            pass
    # The TLS session without its buffers; a TLS stream with its record buffers and BIO pair would add some 60 KB.
    report.limit("memory per idle TLS connection after its handshake", each_kb, "KB", at_most=32)


def measure_login_beside_trickled_bodies(report, folder):
    head = b"POST /api/info-settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554432\r\n\r\n"
    with Program(folder / "trickled") as program:
        program.reset_peak()
        resident = program.status("VmRSS")
        connections = []
        try:
            for _ in range(TRICKLED_BODIES):
                connections.append(socket.create_connection(("127.0.0.1", program.port), timeout=30))
                try:
                    connections[-1].sendall(head + b"x" * 17_000)
                except OSError:
                    pass  # refused and closed already

            def login():
                answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                               timeout=LOGIN_PATIENCE_S)
                assert answer.status_code == 302

            try:
                took = milliseconds(login, repeat=5)
            except (requests.RequestException, AssertionError):
                took = LOGIN_PATIENCE_S * 1000
            growth = (program.status("VmHWM") - resident) / 1024
        finally:
            for connection in connections:
                connection.close()
    report.limit(f"a login beside {TRICKLED_BODIES} strangers' trickled bodies of 32 MiB", took, "ms", at_most=1000)
    # The logins' own work is counted too; a stranger's body that were taken at its word would add 4 GiB.
    report.limit(f"memory added by {TRICKLED_BODIES} strangers' trickled bodies and five logins", growth, "MB",
                 at_most=64)


def export_request(client, program):
    """Opens the exported patient for `client`, and returns the bytes of the request by which its page exports all
    the patient's recordings as DICOM files."""
    patient_id = open_patient(client, "Export")
    recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    images = [{"original": "/patient/api/get_dicom_raw?path=" + quote(r["orig"]), "label": f"Bild {n}"}
              for n, r in enumerate(recordings)]
    body = json.dumps({"patient_id": patient_id, "images": images, "image_format": "dicom"}).encode()
    head = (f"POST /ausgabe/api/export-zip HTTP/1.1\r\nHost: 127.0.0.1:{program.port}\r\n"
            f"Cookie: {cookie_header(client)}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def read_slowly(port, request, stop, statuses):
    """Sends `request` and reads its answer at SLOW_READ_BYTES_PER_S until `stop` is set, appending the answer's
    status to `statuses` once its head has come. Returns whether the answer was still coming when it was stopped."""
    with closing(socket.socket()) as connection:
        # A small window of the reader's own, which the kernel would otherwise widen to megabytes.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16_384)
        connection.settimeout(120)
        connection.connect(("127.0.0.1", port))
        connection.sendall(request)
        received = connection.recv(4096)
        status = int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/1.1 ") else 0
        statuses.append(status)
        if status != 200:
            return False
        started = time.monotonic()
        while not stop.is_set():
            allowed = int((time.monotonic() - started) * SLOW_READ_BYTES_PER_S) - len(received)
            if allowed < 4096:
                stop.wait(0.02)
                continue
            piece = connection.recv(min(allowed, 65_536))
            if not piece:
                return False
            received += piece
        return True


def raise_failures(futures):
    for future in futures:
        if future.done():
            future.result()


def wait_for(condition, futures, what):
    """Waits until `condition` holds, and raises the failure of any of `futures` that fails before."""
    wait_until(lambda: condition() or any(future.done() and future.exception() for future in futures), what, 300)
    raise_failures(futures)


def measure_login_beside_slow_exports_and_hanging_archives(report, folder):
    exported, _ = linked_dicom_archive(folder / "exported", EXPORTED_FILES, (2048, 4096), 7)
    with RemoteProxy(folder / "first") as first, RemoteProxy(folder / "second") as second:
        peers = {"fern": first, "nah": second}
        # The peers hold what they are asked while they hang; the time-out only ends a run that went wrong.
        sources = {"orvanis": exported, **{key: {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url,
                                                 "API_KEY": peer.api_key, "TIMEOUT": 300}
                                           for key, peer in peers.items()}}
        with Program(folder / "hostile", DATA_SOURCES=sources) as program:
            for user in ("exporter", *(f"colleague{n}" for n in range(SEARCHING_LOGINS))):
                program.add_user(user)
            exporter = program.login("exporter", "geheim")
            colleagues = [program.login(f"colleague{n}", "geheim") for n in range(SEARCHING_LOGINS)]
            request = export_request(exporter, program)
            stop, statuses = threading.Event(), []
            pool = ThreadPoolExecutor(SLOW_EXPORTS + len(peers) * HANGING_REQUESTS + SEARCHING_LOGINS)
            try:
                exports = [pool.submit(read_slowly, program.port, request, stop, statuses)
                           for _ in range(SLOW_EXPORTS)]
                wait_for(lambda: len(statuses) == SLOW_EXPORTS, exports, "the exports to begin or be refused")
                assert set(statuses) <= {200, 503}, statuses
                streaming = statuses.count(200)

                for peer in peers.values():
                    peer.mode = "stall"
                asked = {key: len(peer.calls("/api/metadata")) for key, peer in peers.items()}
                searched = {key: len(peer.calls("/api/patients")) for key, peer in peers.items()}
                held = {key: [pool.submit(colleagues[n % SEARCHING_LOGINS].get, "/patient/api/get_dicom_metadata",
                                          params={"path": rf"{key}::orvanis::P_1001\{n}.dcm"}, timeout=600)
                              for n in range(HANGING_REQUESTS)]
                        for key in peers}
                searches = [pool.submit(colleague.get, "/patient/", params={"q": "e"}, timeout=600,
                                        headers={"X-Requested-With": "XMLHttpRequest"}) for colleague in colleagues]

                def hanging():
                    # At each archive, every request for its images has reached the peer or been refused, and every
                    # search has asked it.
                    return all(len(peer.calls("/api/metadata")) - asked[key] + sum(map(Future.done, held[key]))
                               >= HANGING_REQUESTS
                               and len(peer.calls("/api/patients")) - searched[key] + sum(map(Future.done, searches))
                               >= SEARCHING_LOGINS
                               for key, peer in peers.items())

                wait_for(hanging, [*held["fern"], *held["nah"], *searches], "the hanging archives' calls")

                def login(client):
                    answer = client.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                         timeout=LOGIN_PATIENCE_S)
                    assert answer.status_code == 302

                def login_anew():
                    with program.client() as client:
                        login(client)

                try:
                    took = milliseconds(login_anew, repeat=5)
                except (requests.RequestException, AssertionError):
                    took = LOGIN_PATIENCE_S * 1000
                with program.client() as admin:
                    try:
                        login(admin)
                        page = milliseconds(lambda: admin.get("/", timeout=LOGIN_PATIENCE_S).raise_for_status(),
                                            repeat=5)
                    except (requests.RequestException, AssertionError):
                        page = LOGIN_PATIENCE_S * 1000
                # Every stream that had begun was still coming, and every archive still hung.
                raise_failures(exports)
                assert sum(map(Future.done, exports)) == SLOW_EXPORTS - streaming
                # A search that found no place among the slow handlers answered without the archives that hang.
                for search in filter(Future.done, searches):
                    answer = search.result()
                    assert answer.status_code == 200 and len(json.loads(answer.headers["X-Archives-Not-Answering"])) == 2
            finally:
                stop.set()
                for peer in peers.values():
                    peer.mode = "normal"
                pool.shutdown()
                for client in (exporter, *colleagues):
                    client.close()
    what = (f"one login's {SLOW_EXPORTS} exports read at {SLOW_READ_BYTES_PER_S // 1000} KB/s ({streaming} streaming) "
            "and two archives that hang, asked by other logins")
    report.limit(f"a login beside {what}", took, "ms", at_most=1000)
    report.limit(f"the start page of that login beside {what}", page, "ms", at_most=1000)


def run(report, folder):
    measure_conversions(report, folder)
    measure_login_beside_trickled_bodies(report, folder)
    measure_login_beside_slow_exports_and_hanging_archives(report, folder)
    for tls in (False, True):
        measure_login_beside_idle_connections(report, folder, tls)
    measure_login_beside_idle_voice_connections(report, folder)
    measure_handshaken_connections(report, folder)
