"""The server under load: large conversions at once against the decoding budget, a login beside a crowd of idle
connections from other processes, with what each of them costs in memory, and a login beside strangers who trickle
large bodies."""

import os
import re
import shutil
import socket
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from datetime import date

import numpy as np
import requests

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.crowds import start_crowds
from tests.support.program import BUILD, ADMIN_PASSWORD, Program, copy_program_folder, free_port, is_listening, wait_until

from .measuring import milliseconds, open_patient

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


def run(report, folder):
    measure_conversions(report, folder)
    measure_login_beside_trickled_bodies(report, folder)
    for tls in (False, True):
        measure_login_beside_idle_connections(report, folder, tls)
    measure_login_beside_idle_voice_connections(report, folder)
    measure_handshaken_connections(report, folder)
