"""The voice command server, driven over WebSocket with a stand-in speech library whose audio is text: a chunk that
ends in a full stop finishes the utterance, and one that holds a NUL byte is refused."""

import asyncio
import json
import os
import shutil
import socket
import ssl
import time
from datetime import date

import pydicom
import pytest
import websockets

from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.browser import Browser
from tests.support.crowds import start_crowds
from tests.support.program import ADMIN_PASSWORD, BUILD, copy_program_folder, free_port, is_listening, wait_until
from tests.system.test_http import TLS12_SUITES, negotiated_cipher
from tests.system.test_settings import form, save

MODEL = ("models", "vosk-model-small-de")
LARGEST_MESSAGE = 2097152


@pytest.fixture(scope="module")
def stand_in_folder(tmp_path_factory):
    """The built program with the stand-in in place of the speech library."""
    folder = copy_program_folder(tmp_path_factory.mktemp("voice") / "bin")
    shutil.copy(BUILD / "libspeech_stand_in.so", folder / "runtime" / "vosk" / "libvosk.so")
    return folder


def start_voice_program(make_program, bin_folder, *, tls=False, model=True, start=True, **sections):
    program = make_program(bin_folder=bin_folder, SSL={"ENABLED": tls}, VOICE={"ENABLED": True, "PORT": free_port()},
                           start=False, **sections)
    if model:
        program.folder.joinpath(*MODEL).mkdir(parents=True)
    program.voice_port = program.config["VOICE"]["PORT"]
    program.voice_url = f"{'wss' if tls else 'ws'}://localhost:{program.voice_port}"
    if start:
        program.start()
        wait_until(lambda: is_listening(program.voice_port), "the voice server to listen")
    return program


def own_page(program):
    """The Origin and the login cookies of a page of the program, as a browser sends them to the voice port."""
    if not hasattr(program, "voice_login"):
        program.voice_login = program.login()
    cookies = "; ".join(f"{name}={value}" for name, value in program.voice_login.cookies.items())
    return program.url.replace("127.0.0.1", "localhost"), cookies


def connect(program, origin=None, cookies=None, source="127.0.0.1"):
    """A client of a logged-in page of the program, unless told otherwise."""
    if origin is None and cookies is None:
        origin, cookies = own_page(program)
    context = None
    if program.voice_url.startswith("wss"):
        context = ssl.create_default_context(cafile=program.ca_file)
    headers = {"Cookie": cookies} if cookies else {}
    return websockets.connect(program.voice_url, ssl=context, max_size=None, open_timeout=30, close_timeout=30,
                              origin=origin or None, extra_headers=headers, local_addr=(source, 0))


def message(command, text):
    """The command message, as Python's own JSON writer puts it."""
    return json.dumps({"type": "command", "command": command, "text": text})


def run(conversation):
    return asyncio.run(asyncio.wait_for(conversation, 60))


async def close_code(socket_):
    """The code with which the server closes, once it does."""
    with pytest.raises(websockets.ConnectionClosed) as closed:
        while True:
            await socket_.recv()
    return closed.value.rcvd.code if closed.value.rcvd else None


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_each_utterance_with_a_command_word_answers_with_its_message(make_program, stand_in_folder, tls):
    program = start_voice_program(make_program, stand_in_folder, tls=tls)

    async def conversation():
        async with connect(program) as voice:
            await voice.send(b"foto.")
            assert await voice.recv() == message("capture", "foto")
            # Text messages are not audio: they reach no recogniser and get no answer.
            await voice.send(b"Kame")
            await voice.send("ra aus.")
            await voice.send(b"ra aus.")
            assert await voice.recv() == message("camera_stop", "Kamera aus")
            # Without a command nothing comes back, so the next message is that of the utterance after.
            await voice.send(b"hallo.")
            await voice.send(" Bild f\u00fcr \u00c4rzte .".encode())
            answer = await voice.recv()
            assert answer == message("capture", " Bild f\u00fcr \u00c4rzte ")
            assert "\\u00fc" in answer and "\\u00c4" in answer
            # A connection of its own has a recogniser of its own.
            async with connect(program) as other:
                await voice.send(b"weit")
                await other.send(b"pause.")
                assert await other.recv() == message("pause", "pause")
                await voice.send(b"er.")
                assert await voice.recv() == message("resume", "weiter")

    run(conversation())
    assert "Voice WebSocket Server started on port " + str(program.voice_port) in program.log
    assert "foto" not in program.log + program.console


def test_bad_input_ends_only_its_own_connection(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder)

    async def conversation():
        async with connect(program) as bystander:
            async with connect(program) as voice:
                await voice.send(b"a" * (LARGEST_MESSAGE - 7))
                await voice.send(b"kamera.")
                assert await voice.recv() == message("camera_start", "a" * (LARGEST_MESSAGE - 7) + "kamera")
                await voice.send(b"b" * LARGEST_MESSAGE)
                await voice.send(b"bild.")
                assert json.loads(await voice.recv())["command"] == "capture"
                await voice.send(b"c" * (LARGEST_MESSAGE + 1))
                assert await close_code(voice) == 1009
            async with connect(program) as voice:
                await voice.send(b"\x00\x81 garbage")
                assert await close_code(voice) == 1011
            async with connect(program) as voice:
                await voice.send(b"half an utter")
            await bystander.send(b"stop.")
            assert await bystander.recv() == message("camera_stop", "stop")

    run(conversation())
    assert program.client().get("/unknown").status_code == 404


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_only_a_logged_in_page_of_the_program_may_connect(make_program, stand_in_folder, tls):
    program = start_voice_program(make_program, stand_in_folder, tls=tls)
    origin, cookies = own_page(program)
    program.add_user("bea", "geheim")
    logged_out = program.login("bea", "geheim")
    stale = "; ".join(f"{name}={value}" for name, value in logged_out.cookies.items())
    assert logged_out.get("/logout").status_code == 302
    voice_origin = origin.rsplit(":", 1)[0] + f":{program.voice_port}"
    other_scheme = origin.replace("https:", "http:") if tls else origin.replace("http:", "https:")

    async def status(origin, cookies):
        try:
            async with connect(program, origin, cookies) as voice:
                await voice.send(b"foto.")
                assert await voice.recv() == message("capture", "foto")
                return 101
        except websockets.InvalidStatusCode as refusal:
            return refusal.status_code

    cases = [("", ""), ("", cookies), (origin, ""), ("https://evil.example", cookies), ("null", cookies),
             (voice_origin, cookies), (other_scheme, cookies), (origin, stale), (origin, cookies)]
    assert [run(status(*case)) for case in cases] == [403] * 8 + [101]


def hold_connections(port, count, source):
    """Connections that have sent nothing yet."""
    return [socket.create_connection(("127.0.0.1", port), source_address=(source, 0)) for _ in range(count)]


def test_the_voice_port_takes_a_bounded_number_of_connections_in_all_and_per_address(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder)

    async def answers(source):
        try:
            async with connect(program, *own_page(program), source=source) as voice:
                await voice.send(b"foto.")
                return await voice.recv() == message("capture", "foto")
        except (OSError, websockets.InvalidHandshake, websockets.ConnectionClosed):
            return False

    held = hold_connections(program.voice_port, 16, "127.0.0.1")
    try:
        assert not run(answers("127.0.0.1"))
        assert run(answers("127.0.0.2"))
        for address in range(3, 18):
            held += hold_connections(program.voice_port, 16, f"127.0.0.{address}")
        assert not run(answers("127.0.0.18"))
    finally:
        for connection in held:
            connection.close()
    wait_until(lambda: run(answers("127.0.0.1")), "the voice port to take connections again")
    assert "Zu viele Verbindungen an Port " in program.log


def test_a_crowd_at_the_voice_port_leaves_the_web_server_its_descriptors(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder, start=False)
    program.open_files = 1500
    program.start()
    wait_until(lambda: is_listening(program.voice_port), "the voice server to listen")
    crowds = start_crowds(program.voice_port, 1600, 2, upgrade=True)
    try:
        assert all(crowd.stdout.readline() == "open\n" for crowd in crowds)
        # Until the program has accepted what it is going to.
        counts = [-1]

        def settled():
            counts.append(len(os.listdir(f"/proc/{program.process.pid}/fd")))
            time.sleep(0.3)
            return counts[-1] == counts[-2]

        wait_until(settled, "the program to have accepted the crowd")
        answer = program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD}, timeout=15)
        assert answer.status_code == 302
    finally:
        for crowd in crowds:
            crowd.stdin.close()
            crowd.wait(60)


def test_a_missing_library_or_model_refuses_upgrades_and_is_logged_once_until_it_is_in_place(make_program, tmp_path):
    bare_folder = copy_program_folder(tmp_path / "bin")
    shutil.rmtree(bare_folder / "runtime")
    program = start_voice_program(make_program, bare_folder, model=False)

    async def refused(count):
        async def one():
            with pytest.raises(websockets.InvalidStatusCode) as refusal:
                async with connect(program):
                    pass
            return refusal.value.status_code
        return await asyncio.gather(*(one() for _ in range(count)))

    async def works():
        async with connect(program) as voice:
            await voice.send(b"foto.")
            return await voice.recv()

    # Fewer at once than one address may open.
    assert run(refused(12)) == [503] * 12
    (bare_folder / "runtime" / "vosk").mkdir(parents=True)
    shutil.copy(BUILD / "libspeech_stand_in.so", bare_folder / "runtime" / "vosk" / "libvosk.so")
    assert run(refused(12)) == [503] * 12
    # The working directory has no model, so the one in the program's folder serves.
    bare_folder.joinpath(*MODEL).mkdir(parents=True)
    assert run(works()) == message("capture", "foto")
    assert run(works()) == message("capture", "foto")
    assert bare_folder.joinpath(*MODEL, "loads").read_text() == "loaded\n"
    log = program.log
    assert log.count("Die Spracherkennung ist nicht verfügbar: ") == 1
    assert log.count("Das Sprachmodell ist geladen.") == 1
    assert "WebSocket connection from" not in log
    assert program.client().get("/unknown").status_code == 404


def test_the_voice_server_offers_the_tls_suites_of_the_web_server_alone(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder, tls=True)
    for cipher, offered in TLS12_SUITES:
        assert negotiated_cipher(program.voice_port, program.ca_file, cipher) == (cipher if offered else None), cipher


def test_ctrl_c_closes_open_clients_as_going_away(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder, tls=True)

    async def conversation():
        async with connect(program) as voice:
            await voice.send(b"foto.")
            await voice.recv()
            stopping = asyncio.get_running_loop().run_in_executor(None, program.stop)
            code = await close_code(voice)
            await stopping
            return code

    assert run(conversation()) == 1001
    assert not is_listening(program.voice_port)
    log = program.log
    assert log.index("Voice WebSocket Server started") < log.index("due to KeyboardInterrupt")


def test_a_voice_port_in_use_is_logged_and_the_viewer_serves_on(make_program, stand_in_folder):
    program = start_voice_program(make_program, stand_in_folder, start=False)
    with socket.create_server(("0.0.0.0", program.voice_port)):
        program.start()
        assert program.client().get("/unknown").status_code == 404
    assert "Voice WebSocket Server konnte nicht gestartet werden: " in program.log
    assert "Voice WebSocket Server started" not in program.log


def test_the_voice_server_stays_off_unless_enabled(make_program, stand_in_folder):
    port = free_port()
    program = make_program(bin_folder=stand_in_folder, VOICE={"ENABLED": False, "PORT": port})
    assert program.client().get("/unknown").status_code == 404
    assert not is_listening(port) and "Voice" not in program.log


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_settings_save_moves_the_voice_server_and_reports_a_port_it_cannot_take(make_program, stand_in_folder, tls):
    program = start_voice_program(make_program, stand_in_folder, tls=tls)
    admin = program.login()
    saved = [("success", "Konfiguration gespeichert und Datenquellen neu geladen.")]

    def answers_on(port):
        program.voice_url = f"{'wss' if tls else 'ws'}://localhost:{port}"

        async def conversation():
            async with connect(program) as voice:
                await voice.send(b"foto.")
                return await voice.recv()

        return run(conversation()) == message("capture", "foto")

    old_port, new_port = program.voice_port, free_port()
    assert answers_on(old_port)

    async def moved_while_open():
        async with connect(program) as voice:
            saving = asyncio.get_running_loop().run_in_executor(
                None, lambda: save(admin, **form(program, voice_server_enabled="on", voice_port=str(new_port))))
            code = await close_code(voice)
            return code, await saving

    assert run(moved_while_open()) == (1001, saved)
    assert answers_on(new_port) and not is_listening(old_port)
    assert "Voice WebSocket Server gestartet auf Port " + str(new_port) in program.log

    # A save that keeps the port restarts the server there.
    assert save(admin, **form(program, voice_server_enabled="on", voice_port=str(new_port))) == saved
    assert answers_on(new_port)

    # Refused by the form: nothing is saved, and the running server stays.
    [(category, text)] = save(admin, **form(program, voice_server_enabled="on", voice_port="acht"))
    assert category == "error" and "Voice Port ist keine ganze Zahl" in text
    assert program.config["VOICE"]["PORT"] == new_port and answers_on(new_port)

    # Taken by another program: the rest is saved, the administrator is told, and the viewer serves on.
    with socket.create_server(("0.0.0.0", 0)) as taken:
        taken_port = taken.getsockname()[1]
        messages = save(admin, **form(program, voice_server_enabled="on", voice_port=str(taken_port)))
    assert messages[0][0] == "warning" and messages[0][1].startswith("Der Sprachserver läuft nicht: ")
    assert messages[1:] == saved and program.config["VOICE"]["PORT"] == taken_port
    assert not is_listening(new_port)
    assert "Voice WebSocket Server konnte nicht gestartet werden: " in program.log
    assert admin.get("/admin/settings").status_code == 200

    # A save with a free port brings it back, and one without voice control stops it.
    assert save(admin, **form(program, voice_server_enabled="on", voice_port=str(old_port))) == saved
    assert answers_on(old_port)
    assert save(admin, **form(program)) == saved
    assert not is_listening(old_port)
    assert "Voice WebSocket Server gestoppt." in program.log
    assert program.folder.joinpath(*MODEL, "loads").read_text() == "loaded\n", "the model is loaded once"


def test_a_browser_streams_its_microphone_and_carries_out_the_command(make_program, stand_in_folder, tmp_path):
    """The script on a page of the program, with stand-ins for the acquisition page's camera functions."""
    program = start_voice_program(make_program, stand_in_folder, model=False)
    model = program.folder.joinpath(*MODEL)
    model.mkdir(parents=True)
    (model / "utterance").write_text("Bild aufnehmen")

    with Browser(program, tmp_path / "browser") as browser:
        browser.login()
        browser.run("""
            window.voiceEnabled = true;
            window.states = [];
            window.captures = 0;
            window.updateVoiceStatusIcon = (state) => window.states.push(state);
            window.captureCameraImage = () => { window.captures += 1; };
            """)
        browser.run("startOfflineVoiceControl()")
        wait_until(lambda: browser.run("return window.captures") > 0, "a capture")
        assert browser.run("return window.states") == ["active"]
        browser.run("stopOfflineVoiceControl()")
        assert browser.run("return window.states.at(-1)") == "idle"
        browser.check_console()


def test_a_spoken_command_captures_a_picture_on_the_acquisition_page(make_program, stand_in_folder, tmp_path):
    """Logged in, a patient chosen, voice control switched on in the settings dialog: saying "Bild aufnehmen"
    while the camera runs adds a picture that is then imported."""
    patient = Person("Krüger", "Anna", date(1968, 4, 5), "K-90")
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(patient)
    archive.database.close()
    program = start_voice_program(make_program, stand_in_folder, model=False, start=False,
                                  DATA_SOURCES={"orvanis": archive.settings()})
    model = program.folder.joinpath(*MODEL)
    model.mkdir(parents=True)
    (model / "utterance").write_text("Bild aufnehmen")
    program.start()
    wait_until(lambda: is_listening(program.voice_port), "the voice server to listen")

    with Browser(program, tmp_path / "browser") as browser:
        browser.login().select_patient("Krüger")
        browser.open("/aufnahme/")
        browser.find("#write-target-label", "Orvanis")
        browser.click("#main-menu-button")
        browser.click("#main-dropdown button", "Einstellungen")
        browser.click("#settings_voice_enabled")
        assert browser.find("#voice-status-container").is_displayed()
        browser.click("#settings-modal .close-mark")

        browser.click("#intraoral-import-option")
        browser.click("button", "Kamera starten")
        browser.find("#camera-status", "Kamera aktiv")
        assert browser.texts("#preview-list .preview-name") == []
        browser.click("#voice-status-container")
        browser.wait(lambda: browser.find_all("#preview-list .preview-name"), "a picture taken by voice")
        browser.find("#voice-status-icon.voice-status-active")
        browser.click("#voice-status-container")
        browser.find("#voice-status-icon.voice-status-disabled")

        # Each second of sound is heard as the command, so there may be more than one picture.
        browser.click("#start-import-btn")
        browser.click("#modal-footer-btns .btn-primary")
        browser.find("#modal-title", "Import abgeschlossen")
        results = browser.find_all("#upload-results-list .upload-result")
        assert results and results == browser.find_all("#upload-results-list .upload-result.success")
        pictures = sorted((archive.import_folder / patient.guid).rglob("*.dcm"))
        assert len(pictures) == len(results)
        assert pydicom.dcmread(pictures[0]).pixel_array.shape[:2] == (480, 640), "a whole frame of the fake camera"
        browser.check_console()
