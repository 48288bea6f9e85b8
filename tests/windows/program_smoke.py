"""The complete Windows program as a practice runs it: installed as a service under Wine, with its data in a folder
whose name has an umlaut, serving over HTTPS the patients of a stand-in peer.

Not part of the usual test run: scripts/test-windows builds the program folder and runs this file with
TAVRINOX_WINDOWS_PROGRAM naming that folder."""
import io
import json
import os
import shutil
import socket
import subprocess
import zipfile
from pathlib import Path
from urllib.parse import quote

import pytest
import requests
from PIL import Image

from samples.people import people
from samples.remote_proxy import RemoteProxy
from tests.support.program import ADMIN_PASSWORD, free_port, is_listening, wait_until
from tests.windows.wine import windows_path, wine_prefix

PROGRAM_FOLDER = Path(os.environ.get("TAVRINOX_WINDOWS_PROGRAM", "build/Orvanis 4 Web"))
PROFILES = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Orvanis4WebService"


def run(environment, *words, timeout=180):
    # Into a file, not a pipe: a process that Wine starts on the way would hold a pipe open.
    with open(environment["TAVRINOX_OUTPUT"], "w+b") as output:
        code = subprocess.run(["wine", *words], env=environment, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT, timeout=timeout).returncode
        output.seek(0)
        return code, output.read().decode("utf-8", "replace").replace("\r\n", "\n")


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    with RemoteProxy(tmp_path_factory.mktemp("peer")) as stand_in:
        yield stand_in


@pytest.fixture(scope="module")
def stalled_archive():
    """The address of an archive that accepts connections and never answers: the system completes them, and
    nobody reads them."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}"


@pytest.fixture(scope="module")
def service(tmp_path_factory, peer, stalled_archive):
    """The installed and running service: its data folder and the address it serves."""
    assert (PROGRAM_FOLDER / "tavrinox.exe").is_file(), f"no program in {PROGRAM_FOLDER}"
    folder = tmp_path_factory.mktemp("windows")
    data = folder / "Praxisdaten Müller"
    settings = data / "Orvanis 4 Web"
    settings.mkdir(parents=True)
    port = free_port()
    config = {
        "SERVER": {"PORT": port},
        "DATA_SOURCES": {"zweigpraxis": {"ENABLED": True, "TYPE": "remote_proxy", "LABEL": "Zweigpraxis",
                                         "BASE_URL": peer.url, "API_KEY": peer.api_key},
                         # Longer than the service manager waits for a start.
                         "haengt": {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": stalled_archive,
                                    "API_KEY": "nie-beantwortet", "TIMEOUT": 90}},
    }

    executable = windows_path(PROGRAM_FOLDER.resolve() / "tavrinox.exe")
    prefix = folder / "prefix"
    variables = {"TAVRINOX_OUTPUT": str(folder / "output.txt")}
    # Wine gives the program data folder to a program from the profile list, and to a service the folder of
    # the public profile; the service manager reads them when it starts.
    with wine_prefix(prefix, **variables) as environment:
        for name in ("ProgramData", "Public"):
            assert run(environment, "reg", "add", PROFILES, "/v", name, "/t", "REG_SZ", "/d", windows_path(data),
                       "/f")[0] == 0
    commands = settings / "logs" / "gateway.log"
    with wine_prefix(prefix, **variables) as environment:
        # A start that only tells something writes no configuration, neither beside the program nor in the data
        # folder; one without a service manager's dispatcher says so at the console.
        code, output = run(environment, executable)
        assert code == 1 and "Fehler beim Starten des Service-Dispatchers: " in output and "(1063)" in output
        assert "-standalone" in output
        for words in (["--help"], ["frobnicate"], ["--wait", "bald", "start"]):
            assert run(environment, executable, *words)[0] == 1
        assert not (PROGRAM_FOLDER / "config.json").exists() and not (settings / "config.json").exists()
        settings.joinpath("config.json").write_text(json.dumps(config), "utf-8")
        settings.joinpath("secrets.json").write_text(json.dumps({"INITIAL_ADMIN_PASSWORD": ADMIN_PASSWORD}),
                                                     "utf-8")

        # The outcome of a command reaches the console, in one line and without the entries of the log, as well as
        # the log of the commands, whose lines end in CR LF like those of Service.log. Options may follow the command.
        code, output = run(environment, executable, "install", "--startup", "auto")
        assert (code, output) == (0, "Der Dienst Orvanis4WebService ist installiert.\n")
        assert b"Der Dienst Orvanis4WebService ist installiert.\r\n" in commands.read_bytes()
        code, output = run(environment, executable, "install")
        assert (code, output) == (1, "Fehler: Der Dienst ist bereits installiert (1073)\n")
        code, output = run(environment, executable, "frobnicate")
        assert code == 1 and output.startswith("Unbekannter Befehl: 'frobnicate'\nAufruf: '"), output
        # The update after an upgrade keeps the service starting with Windows.
        assert run(environment, executable, "update")[0] == 0
        assert start_type(environment) == "0x2"
        written = settings.joinpath("config.json").read_bytes()
        try:
            # A start that fails is reported as such, with the reason that the service logged, also by a service
            # that runs in the console; a start that cannot serve completes no configuration.
            with socket.create_server(("0.0.0.0", port)):
                code, output = run(environment, executable, "--wait", "120", "start")
                assert code == 1, output
                assert output.startswith("Fehler: Der Dienst hat sich beim Start beendet: "), output
                assert f"Port {port} ist bereits belegt!" in output and output.endswith(" (1066/1)\n"), output
                code, output = run(environment, executable, "debug")
                assert code == 1 and f"Port {port} ist bereits belegt!" in output, output
            assert settings.joinpath("config.json").read_bytes() == written
            # The stalled archive keeps neither the service manager nor the other archive waiting.
            code, output = run(environment, executable, "--wait", "120", "start")
            assert (code, output) == (0, f"Der Dienst Orvanis4WebService läuft und nimmt Anfragen auf Port {port} an.\n")
            wait_until(lambda: is_listening(port), "the service to listen", timeout=180)
            yield data, f"https://localhost:{port}"
            code, output = run(environment, executable, "--wait", "120", "stop")
            assert (code, output) == (0, "Der Dienst Orvanis4WebService ist beendet.\n") and not is_listening(port)
            code, output = run(environment, executable, "--wait", "120", "start")
            assert code == 0, output
            wait_until(lambda: is_listening(port), "the service to listen again", timeout=180)
        finally:
            log = settings / "logs" / "Service.log"
            print(log.read_text("utf-8", "replace") if log.exists() else "(no log)")
            # Removing a running service stops it first.
            code, output = run(environment, executable, "remove")
        assert (code, output) == (0, "Der Dienst Orvanis4WebService ist beendet und entfernt.\n")
        assert not is_listening(port)
        assert start_type(environment) is None
        log = commands.read_bytes()
        assert log.count(b"\n") == log.count(b"\r\n")

        # A program folder whose static files differ from the build carries out no command, and as the service it
        # says why it stops to the command that started it.
        changed = folder / "veraendert"
        shutil.copytree(PROGRAM_FOLDER, changed)
        (changed / "static" / "extra.js").write_text("steal()")
        damaged = windows_path(changed.resolve() / "tavrinox.exe")
        suspicion = "MANIPULATIONSVERDACHT: Die Prüfsumme des static-Ordners stimmt nicht überein!"
        code, output = run(environment, damaged, "install")
        assert (code, output) == (1, f"Fehler: {suspicion} Der Befehl wird aus Sicherheitsgründen nicht ausgeführt.\n")
        assert start_type(environment) is None
        assert run(environment, "sc", "create", "Orvanis4WebService", "binPath=", damaged)[0] == 0
        try:
            code, output = run(environment, executable, "--wait", "120", "start")
            assert code == 1 and f": {suspicion} Dienst wird aus Sicherheitsgründen gestoppt. (1066/1)\n" in output, output
        finally:
            assert run(environment, executable, "remove")[0] == 0


def start_type(environment):
    code, output = run(environment, "reg", "query", SERVICE_KEY, "/v", "Start")
    return output.split()[-1] if code == 0 else None


@pytest.fixture(scope="module")
def client(service):
    data, url = service
    session = requests.Session()
    session.trust_env = False
    # The program made its own authority in the data folder on its first start.
    session.verify = str(data / "Orvanis 4 Web" / "certs" / "ca.crt")
    session.base = url
    answer = session.post(url + "/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                          allow_redirects=False, timeout=120)
    assert answer.status_code == 302, answer.text[-2000:]
    return session


def get(client, path, **options):
    return client.get(client.base + path, allow_redirects=False, timeout=120, **options)


def test_the_service_serves_a_peers_patient_an_image_as_png_and_an_export(client):
    person = people(4)[0]
    found = get(client, "/patient/", params={"q": person.last_name},
                headers={"X-Requested-With": "XMLHttpRequest"}).json()
    patient = next(entry for entry in found if entry.get("REMOTE_PROXY"))
    assert patient["cardid"] == person.card_id
    assert get(client, "/patient/recent/open/" + quote(patient["id"])).status_code == 302

    recordings = get(client, "/patient/api/get_active_patient_images").json()["aufnahmen"]
    dicom = next(r for r in recordings if r["orig"].lower().endswith(".dcm"))
    original = "/patient/api/get_dicom_raw?path=" + quote(dicom["orig"])
    png = get(client, original + "&format=png")
    assert png.status_code == 200 and png.headers["Content-Type"] == "image/png"
    image = Image.open(io.BytesIO(png.content))
    assert image.format == "PNG" and image.size[0] > 0

    answer = client.post(client.base + "/ausgabe/api/export-zip", timeout=120, json={
        "patient_id": patient["id"], "encrypted": False, "image_format": "PNG", "images": [{"id": dicom["orig"], "original": original, "label": "Aufnahme"}]})
    assert answer.status_code == 200, answer.text[-2000:]
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        assert archive.namelist() == ["001_Aufnahme.png"]
        assert archive.read("001_Aufnahme.png") == png.content
