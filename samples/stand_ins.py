"""The sample archives that live behind a server, and the stand-in servers that publish them.

Each of these archives is made once, like the others. Its server is started anew for every run, on a port
that the system chooses, so the address in its entry of config.json is brought up to date before the
program starts. Nothing else of the entry is touched.
"""

import hashlib
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from . import romexis

SAMPLES_FOLDER = Path(__file__).resolve().parent
BRIDGE = SAMPLES_FOLDER / "kestrova_bridge.py"
RELEASES_PATH = "/api/v1/repos/praxis/kestrova/releases"


def build_romexis(folder):
    """The JSON interface of a Romexis server: people(6), the first six of the Orvanis sample too."""
    romexis.build_archive(folder / "archive.json")
    return {"ENABLED": True, "TYPE": "romexis", "LABEL": "Romexis", "HOST": "127.0.0.1", "PORT": 0,
            "USERNAME": "romexis", "PASSWORD": "geheim"}


def build_kestrova(folder):
    """The same patients read through the bridge, with a release server that offers the bridge's program.

    Its images are numbered from 1501, so that a reference that reaches the other Romexis source finds nothing.
    """
    data = romexis.build_archive(folder / "archive.json")
    for images in data["images"].values():
        for image in images:
            image["imageId"] += 1000
    for table in ("files", "info"):
        data[table] = {str(int(image_id) + 1000): value for image_id, value in data[table].items()}
    (folder / "archive.json").write_text(json.dumps(data, ensure_ascii=False), "utf-8")
    jar = folder / "Kestrova.jar"
    jar.write_bytes(b"PK stand-in of the bridge program\n")
    (folder / "releases.json").write_text("{}", "utf-8")
    return {"ENABLED": True, "TYPE": "romexis_rmi", "LABEL": "Romexis über Kestrova", "JAVA_BIN": str(BRIDGE), "KEYVAULT": str(folder / "archive.json"),
            "KEYVAULT_PASSWORD": "tresor", "KESTROVA_REPO_URL": "",
            "KESTROVA_SHA256": hashlib.sha256(jar.read_bytes()).hexdigest()}


def build_remote_proxy(folder):
    """Another installation that publishes people(4) under a source key of its own, "orvanis"."""
    # Kept beside the peer too: the entry's copy is the program's, which may store it elsewhere.
    api_key = secrets.token_hex(16)
    (folder / "api-key.txt").write_text(api_key, "utf-8")
    return {"ENABLED": True, "TYPE": "remote_proxy", "LABEL": "Zweigpraxis", "BASE_URL": "", "API_KEY": api_key}


SAMPLES = {
    "romexis": build_romexis,
    "kestrova": build_kestrova,
    "zweigpraxis": build_remote_proxy,
}


def _start(arguments, folder):
    """A server of samples/ in a session of its own, so that Ctrl+C reaches the program first."""
    with open(folder / "server.log", "ab") as log:
        return subprocess.Popen([sys.executable, "-m", *arguments], cwd=SAMPLES_FOLDER.parent,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True,
                                start_new_session=True)


def _first_line(process, what):
    line = process.stdout.readline()
    if not line:
        raise RuntimeError(f"The stand-in for {what} did not start; see its server.log")
    return line.strip()


def _serve_romexis(folder, port):
    process = _start(["samples.romexis", "json", str(folder / "archive.json"), str(port)], folder)
    return [process], {"HOST": "127.0.0.1", "PORT": int(_first_line(process, "the Romexis server"))}


def _serve_kestrova(folder, _port):
    # The release server always takes a port that the system chooses: the program asks it only at a launch.
    process = _start(["samples.romexis", "releases", str(folder / "Kestrova.jar"), str(folder / "releases.json")],
                     folder)
    listening = int(_first_line(process, "the release server"))
    return [process], {"JAVA_BIN": str(BRIDGE), "KESTROVA_REPO_URL": f"http://127.0.0.1:{listening}{RELEASES_PATH}"}


def _serve_remote_proxy(folder, port):
    api_key = (folder / "api-key.txt").read_text("utf-8")
    process = _start(["samples.remote_proxy", str(folder), "--port", str(port), "--api-key=" + api_key], folder)
    url = re.match(r"Remote proxy at (\S+),", _first_line(process, "the remote proxy")).group(1)
    return [process], {"BASE_URL": url}


TYPES = {"romexis": "romexis", "kestrova": "romexis_rmi", "zweigpraxis": "remote_proxy"}

_SERVERS = {
    "romexis": _serve_romexis,
    "kestrova": _serve_kestrova,
    "zweigpraxis": _serve_remote_proxy,
}


def start_server(key, folder, port=0):
    """Starts the stand-in server of the sample `key` for its archive in `folder`, on `port` or on one that the
    system chooses. Returns its processes and the settings of its entry that give its address."""
    return _SERVERS[key](folder, port)


def stop_servers(processes):
    # Not SIGINT, which a shell that starts a job in the background makes its children ignore.
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _announce_when_ready(folder, config, program, ready):
    port = int(config.get("SERVER", {}).get("PORT", 5000))
    tls = config.get("SSL", {}).get("ENABLED", True)
    authority = folder / "Orvanis 4 Web" / "certs" / "ca.crt"
    while program.poll() is None:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0 and (not tls or authority.exists()):
                ready(config)
                return
        time.sleep(0.1)


def serve(folder, command, ready=None):
    """Starts the stand-in servers of the samples still configured, runs `command` with PROGRAMDATA=folder,
    and stops the servers once it has ended. Returns its exit code. `ready` is called with the configuration once
    the program listens on its port and, with TLS, its certificate authority is there."""
    config_file = folder / "Orvanis 4 Web" / "config.json"
    config = json.loads(config_file.read_text("utf-8"))
    processes = []
    try:
        for key, source_type in TYPES.items():
            entry = config.get("DATA_SOURCES", {}).get(key)
            archive = folder / "archives" / key
            if not isinstance(entry, dict) or entry.get("TYPE") != source_type or not archive.is_dir():
                continue
            started, address = start_server(key, archive)
            processes += started
            entry.update(address)
        temporary = config_file.with_suffix(".json.tmp")
        temporary.write_text(json.dumps(config, indent=2), "utf-8")
        os.replace(temporary, config_file)

        # The program has a process group of its own, so that Ctrl+C in the terminal reaches it once, through this
        # runner, just as a `kill -INT` or `kill -TERM` of the runner's id does.
        program = subprocess.Popen(command, env={**os.environ, "PROGRAMDATA": str(folder)}, process_group=0)
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, lambda number, _: program.send_signal(number))
        if ready:
            threading.Thread(target=_announce_when_ready, args=(folder, config, program, ready), daemon=True).start()
        return program.wait()
    finally:
        stop_servers(processes)
