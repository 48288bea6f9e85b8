"""The server under load: large conversions at once against the decoding budget, and a login beside a crowd of idle
connections from other processes."""

import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import date

import numpy as np

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.program import ADMIN_PASSWORD, Program

from .measuring import milliseconds, open_patient

CONVERSIONS = 8
SIDE = 8000
IDLE_CONNECTIONS = 20_000
# Other processes hold them, as other machines would.
CROWDS = 4
# Thread stacks, buffers and the answers on their way out are not decoding.
MARGIN_MB = 128

CROWD = """
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(count)]
print("open", flush=True)
sys.stdin.read()
"""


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


def measure_login_beside_idle_connections(report, folder):
    with Program(folder / "crowd") as program:
        crowds = [subprocess.Popen([sys.executable, "-c", CROWD, str(program.port), str(IDLE_CONNECTIONS // CROWDS)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(CROWDS)]
        try:
            assert all(crowd.stdout.readline() == "open\n" for crowd in crowds)
            opened = time.perf_counter()

            def login():
                answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                               timeout=60)
                assert answer.status_code == 302

            took = milliseconds(login, repeat=5)
            # The idle connections have not been closed for their silence yet.
            assert time.perf_counter() - opened < 10
        finally:
            for crowd in crowds:
                crowd.stdin.close()
                crowd.wait(60)
    report.limit(f"a login beside {IDLE_CONNECTIONS:,} idle connections, plain HTTP", took, "ms", at_most=1000)


def run(report, folder):
    measure_conversions(report, folder)
    measure_login_beside_idle_connections(report, folder)
