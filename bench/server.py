"""The web server itself, over TLS: start, memory, idle connections and a large file."""

import http.client
import os
import resource
import socket
import ssl
import statistics
import subprocess
import time
from contextlib import ExitStack, closing

from tests.support.program import Program, copy_program_folder

from .measuring import milliseconds, nginx

IDLE_CONNECTIONS = 1000
LARGE_FILE_MB = 128


def connect(program):
    return closing(http.client.HTTPSConnection("127.0.0.1", program.port, context=ssl._create_unverified_context()))


def get(connection, path):
    connection.request("GET", path)
    response = connection.getresponse()
    response.read()
    return response.status


def start_and_time(program):
    """Milliseconds from the launch to the first answer."""
    started = time.perf_counter()
    program.launch("-standalone")
    while True:
        try:
            with connect(program) as connection:
                get(connection, "/static/none")
            return (time.perf_counter() - started) * 1000
        except ConnectionError:
            assert program.process.poll() is None, program.console
            time.sleep(0.002)


def measure_start(report, program):
    times = []
    for _ in range(5):
        program.stop()
        times.append(start_and_time(program))
    report.limit("start to first answer, certificates present", statistics.median(times), "ms", at_most=500)
    report.limit("resident memory when idle", program.status("VmRSS") / 1024, "MB", at_most=40)


def measure_large_file(report, program, folder):
    static = program.executable.parent / "static"
    size = LARGE_FILE_MB << 20
    (static / "large.bin").write_bytes(os.urandom(size))

    def download(base_url):
        command = ["curl", "-sS", "--noproxy", "*", "--cacert", program.ca_file, "-o", os.devnull, "-w", "%{size_download}"]
        assert int(subprocess.check_output([*command, f"{base_url}/static/large.bin"])) == size

    program.reset_peak()
    resident = program.status("VmRSS")
    ours = milliseconds(lambda: download(program.url))
    growth = (program.status("VmHWM") - resident) / 1024
    with nginx(folder, static.parent, program.ca_file.parent) as url:
        reference = milliseconds(lambda: download(url))
    report.ratio(f"sending {LARGE_FILE_MB} MB", ours, reference, "ms", "nginx", at_most=1.5)
    report.limit(f"memory added by sending {LARGE_FILE_MB} MB", growth, "MB", at_most=10)


def measure_idle_connections(report, program):
    _, most_files = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most_files, most_files))
    (program.executable.parent / "static" / "small.txt").write_text("small")
    context = ssl._create_unverified_context()

    with ExitStack() as connections:
        active = connections.enter_context(connect(program))

        def request():
            assert get(active, "/static/small.txt") == 200

        alone = milliseconds(request, repeat=2000)
        for _ in range(IDLE_CONNECTIONS):
            connections.enter_context(context.wrap_socket(socket.create_connection(("127.0.0.1", program.port))))
        crowded = milliseconds(request, repeat=2000)
    report.ratio(f"a request beside {IDLE_CONNECTIONS:,} idle connections", crowded, alone, "ms", "none open", at_most=2)


def run(report, folder):
    # The files to be sent are added only after the last start, which checks the static folder against the build.
    with Program(folder / "data", bin_folder=copy_program_folder(folder / "bin"), SSL={"ENABLED": True}) as program:
        measure_start(report, program)
        measure_large_file(report, program, folder)
        measure_idle_connections(report, program)
