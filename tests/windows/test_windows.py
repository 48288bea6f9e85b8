"""The Windows side of the operating-system layer, run under Wine.

A private Wine prefix with a wineserver of its own: its services.exe is the service control manager that installs,
starts, stops and removes the service of the probe program, which is the program's own service object with a
stand-in for the web server (see service_probe.cpp). os_probe.cpp goes through files and child processes,
threads_probe.cpp hands a wake-up between threads."""
import itertools
import os
import pty
import subprocess
import time
from pathlib import Path

import pytest

from tests.windows.wine import windows_path, wine_prefix

ROOT = Path(__file__).resolve().parents[2]
PROGRAMS = ROOT / "build" / "windows" / "bin"


# Wine's service manager reports a service as "start pending" before it makes the service's process. Now and then, on
# a busy machine, Wine cannot make it (the new process dies while Wine sets it up, and Wine says ERROR_INTERNAL_ERROR),
# and the service is stopped again: nothing of the program has run, so a command that met it is run again.
WINE_MADE_NO_PROCESS = "StartService: Internal error (1359)"


class Wine:
    def __init__(self, environment, folder):
        self.environment = environment
        self.folder = folder
        self._outputs = itertools.count()

    def run(self, *command):
        """The exit code and the output of a command in the prefix."""
        # Into a file, not a pipe: a Wine process that Wine starts on the way would hold a pipe open. A file of its
        # own, so that no process that an earlier command left behind can write into this command's output.
        with open(self.folder / f"{next(self._outputs)}.out", "w+b") as output:
            code = subprocess.run(["wine", *command], env=self.environment, stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=120).returncode
            output.seek(0)
            return code, output.read().decode().replace("\r\n", "\n")

    def probe(self, *words, program="service_probe.exe"):
        for _ in range(3):
            code, output = self.run(str(PROGRAMS / program), *words)
            if WINE_MADE_NO_PROCESS not in output:
                break
        return code, output

    def succeed(self, *words):
        """The output of a command of the service probe that must succeed; its output tells why it did not."""
        code, output = self.probe(*words)
        assert code == 0, f"{' '.join(words)} ended with {code}: {output}"
        return output

    def clean_up(self):
        """Removes the service after a test. Whether it is gone is checked before the next test, which removes it
        again if need be: under load a remove here has now and then ended with 1 and said nothing at all, which no
        answer of the service command line does, and failed a test that had passed. The tests of the remove itself
        check its answer."""
        self.probe("remove")

    def probe_lines(self, *words, program="os_probe.exe"):
        """The exit code and the output lines of a probe."""
        code, output = self.probe(*words, program=program)
        return code, output.splitlines()

    def state(self):
        return self.probe("state")[1].strip()

    def registry_values(self, key):
        """The values of a registry key as {name: (type, data)}, or None when reg says that there is no such key."""
        failures = []
        while (answer := self.run("reg", "query", key))[0] != 0:
            if answer[1].strip().endswith("Unable to find the specified registry key"):
                return None
            # Not an answer about the key: Wine could not run the query. Asking again is harmless.
            failures.append(answer)
            assert len(failures) < 3, f"reg query {key} failed: {failures}"
        values = {}
        for line in answer[1].splitlines():
            fields = line.strip().split(maxsplit=2)
            if len(fields) == 3 and fields[1].startswith("REG_"):
                values[fields[0]] = (fields[1], fields[2])
        return values

    windows_path = staticmethod(windows_path)

    def status(self):
        """The state, checkpoint and wait hint (in ms) that the service last reported."""
        state, checkpoint, wait_hint = self.probe("status")[1].strip().rsplit(" ", 2)
        return state, int(checkpoint), int(wait_hint)

    def wait_for_status(self, condition, what, seconds=60):
        deadline = time.monotonic() + seconds
        while not condition(status := self.status()):
            assert time.monotonic() < deadline, f"gave up waiting for {what}; the last status was {status}"
            time.sleep(0.2)
        return status

    def wait_for_state(self, wanted, seconds=60):
        deadline = time.monotonic() + seconds
        while (state := self.state()) != wanted:
            assert time.monotonic() < deadline, f"the service stayed {state!r}"
            time.sleep(0.2)


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    subprocess.run([ROOT / "scripts" / "build-windows", "service_probe", "os_probe", "threads_probe"], check=True)
    folder = tmp_path_factory.mktemp("wine")
    with wine_prefix(folder / "prefix") as environment:
        yield Wine(environment, folder)


NOT_INSTALLED = (1, "Error: Der Dienst ist nicht installiert (1060)\n")


@pytest.fixture(autouse=True)
def no_service_left(wine):
    """Each test starts without the service. One that failed half-way may have left it installed, and a removed
    service is gone only once the manager has let go of every handle to it, which a busy machine may delay past
    the next test's install."""
    yield
    deadline = time.monotonic() + 60
    while (answer := wine.probe("state")) != NOT_INSTALLED:
        assert time.monotonic() < deadline, f"the service was left installed: {answer}"
        if answer[0] == 0:
            wine.probe("remove")
        time.sleep(0.2)


@pytest.fixture
def markers(wine, tmp_path):
    """A folder into which the service writes what it has done, and its Windows name."""
    return tmp_path, wine.windows_path(tmp_path)


@pytest.fixture
def installed(wine, markers):
    """The service, installed, and removed at the end; with the markers' folder."""
    wine.succeed("install")
    yield markers
    wine.clean_up()


def test_a_service_is_installed_started_queried_stopped_and_removed(wine, markers):
    folder, windows_folder = markers
    assert wine.probe("--startup", "auto", "install") == (0, "Der Dienst Orvanis4WebService ist installiert.\n")
    assert wine.state() == "stopped"

    wine.succeed("--wait", "60", "start", windows_folder)
    assert wine.state() == "running"
    assert (folder / "started").exists()
    assert not (folder / "stopped").exists()

    wine.succeed("--wait", "60", "stop")
    assert wine.state() == "stopped"
    assert (folder / "stopped").exists()

    assert wine.probe("remove") == (0, "Der Dienst Orvanis4WebService ist entfernt.\n")
    assert wine.probe("state") == NOT_INSTALLED


def test_a_server_that_fails_stops_the_service_instead_of_leaving_it_running(wine, installed):
    folder, windows_folder = installed
    wine.succeed("start", windows_folder, "crash")
    wine.wait_for_state("stopped")
    assert not (folder / "started").exists()


def test_a_service_that_takes_long_to_start_reports_its_start_as_pending_and_progressing(wine, installed):
    folder, windows_folder = installed
    try:
        wine.succeed("start", windows_folder, "hold")
        _, first, wait_hint = wine.wait_for_status(lambda status: status[0] == "start pending" and status[1] > 0,
                                                   "a checkpoint of the pending start")
        assert wait_hint > 0
        wine.wait_for_status(lambda status: status[0] == "start pending" and status[1] > first, "a later checkpoint")
        (folder / "go").touch()
        wine.wait_for_status(lambda status: status == ("running", 0, status[2]), "the service to run")
        wine.succeed("--wait", "60", "stop")
    finally:
        (folder / "go").touch()


# The reason is the last error that the service logged since the command began, also in a log that was rotated
# meanwhile.
@pytest.mark.parametrize("mode", ["crash", "crash-rotating"])
def test_waiting_for_a_start_that_fails_reports_the_stop_with_its_exit_code_and_reason(wine, installed, mode):
    folder, windows_folder = installed
    earlier = "".join(f"[2026-01-01 00:00:{second:02},000] INFO in probe: an earlier start\r\n" for second in range(40))
    (folder / "Service.log").write_bytes(
        f"{earlier}[2026-01-01 00:01:00,000] ERROR in probe: an earlier reason\r\n".encode())
    code, output = wine.probe("--wait", "60", "start", windows_folder, mode)
    assert code == 1, output
    assert "Fehler: Der Dienst hat sich beim Start beendet: what the stand-in logged (1066/1)\n" in output
    assert wine.state() == "stopped"


def test_a_stop_that_waits_during_a_pending_start_stops_the_service_once_it_runs(wine, installed):
    folder, windows_folder = installed
    try:
        wine.succeed("start", windows_folder, "hold")
        wine.wait_for_status(lambda status: status[0] == "start pending", "the pending start")
        with open(wine.folder / "stop.out", "w+b") as output:
            stopping = subprocess.Popen(["wine", str(PROGRAMS / "service_probe.exe"), "--wait", "60", "stop"],
                                        env=wine.environment, stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.STDOUT)
            # Still waiting, not refused, while the start is pending.
            assert wine.status()[0] == "start pending" and stopping.poll() is None
            (folder / "go").touch()
            assert stopping.wait(120) == 0
        assert wine.state() == "stopped" and (folder / "stopped").exists()
    finally:
        (folder / "go").touch()


def test_a_start_that_outlasts_its_wait_is_said_to_go_on_and_does(wine, installed):
    folder, windows_folder = installed
    try:
        code, output = wine.probe("--wait", "1", "start", windows_folder, "hold")
        assert code == 1
        assert 'Der Dienst ist nach 1 s im Zustand "startet"; der Start geht weiter.' in output
        (folder / "go").touch()
        wine.wait_for_state("running")
        wine.succeed("--wait", "60", "stop")
    finally:
        (folder / "go").touch()


def test_waiting_for_a_stop_waits_until_the_process_of_the_service_has_ended(wine, installed):
    folder, windows_folder = installed
    wine.succeed("--wait", "60", "start", windows_folder, "linger")
    wine.succeed("--wait", "60", "stop")
    assert (folder / "ended").exists()


SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Orvanis4WebService"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Orvanis4WebService"


def test_options_after_the_command_count_as_those_before_it(wine, markers):
    folder, windows_folder = markers
    wine.succeed("install", "--startup", "auto")
    try:
        assert wine.registry_values(SERVICE_KEY)["Start"] == ("REG_DWORD", "0x2")
        # The start waits while the service is held in its pending start, and succeeds once it runs. The service's own
        # checkpoint shows that it holds the start.
        for _ in range(3):
            with open(wine.folder / "start.out", "w+b") as output:
                starting = subprocess.Popen(["wine", str(PROGRAMS / "service_probe.exe"), "start", windows_folder,
                                             "hold", "--wait", "60"], env=wine.environment, stdin=subprocess.DEVNULL,
                                            stdout=output, stderr=subprocess.STDOUT)
                try:
                    wine.wait_for_status(lambda status: status[0] == "start pending" and status[1] > 0
                                         or starting.poll() is not None, "the pending start")
                finally:
                    held = starting.poll() is None
                    if held:
                        (folder / "go").touch()
                code = starting.wait(120)
                output.seek(0)
                said = output.read().decode()
                if held or WINE_MADE_NO_PROCESS not in said:
                    assert held and code == 0, f"the start ended with {code} ({held=}): {said}"
                    break
        else:
            pytest.fail("Wine could not make the service's process")
        assert wine.state() == "running"
        wine.succeed("stop", "--wait=60")
        # The stop waits for the process, which lingers after the service has stopped.
        wine.succeed("start", windows_folder, "linger", "--wait", "60")
        wine.succeed("stop", "--wait", "60")
        assert (folder / "ended").exists()
    finally:
        wine.clean_up()


def test_an_update_keeps_the_start_type_unless_it_names_one(wine):
    wine.succeed("--startup", "auto", "install")
    try:
        assert wine.probe("update") == (0, "Die Registrierung des Dienstes Orvanis4WebService ist geändert.\n")
        assert wine.registry_values(SERVICE_KEY)["Start"] == ("REG_DWORD", "0x2")
        wine.succeed("--startup", "manual", "update")
        assert wine.registry_values(SERVICE_KEY)["Start"] == ("REG_DWORD", "0x3")
    finally:
        wine.clean_up()


def test_a_failed_update_leaves_the_registration_as_it_was_and_an_update_keeps_the_desktop_access(wine):
    wine.succeed("--interactive", "install")
    try:
        before = wine.registry_values(SERVICE_KEY)
        assert before["Start"] == ("REG_DWORD", "0x3") and before["Type"] == ("REG_DWORD", "0x110")
        # This service manager knows no delayed start.
        code, output = wine.probe("--startup", "delayed", "update")
        assert code == 1 and "(124)" in output
        assert wine.registry_values(SERVICE_KEY) == before
        wine.succeed("update")
        assert wine.registry_values(SERVICE_KEY)["Type"] == ("REG_DWORD", "0x110")
    finally:
        wine.clean_up()


def test_remove_stops_a_running_service_and_then_deletes_it_and_its_event_source(wine, markers):
    folder, windows_folder = markers
    wine.succeed("install")
    wine.succeed("--wait", "60", "start", windows_folder)
    assert wine.probe("remove") == (0, "Der Dienst Orvanis4WebService ist beendet und entfernt.\n")
    assert (folder / "stopped").exists()
    assert wine.registry_values(SERVICE_KEY) is None
    assert wine.registry_values(EVENT_SOURCE) is None
    # Nothing is left marked for deletion, so the name is free again at once.
    wine.succeed("install")
    wine.succeed("remove")


@pytest.mark.parametrize("words, message", [
    (["stop"], "Fehler: Der Dienst ist nicht installiert (1060)\n"),
    (["remove"], "Fehler: Der Dienst ist nicht installiert (1060)\n"),
    (["--startup", "sometimes", "install"], "'sometimes' ist keine Startart; möglich sind manual, auto, disabled und "
                                            "delayed.\nAufruf: '"),
    (["frobnicate"], "Unbekannter Befehl: 'frobnicate'\nAufruf: '"),
    (["update", "foo"], "'update' nimmt keine weiteren Wörter an: 'foo'\nAufruf: '"),
    (["remove", "bitte"], "'remove' nimmt keine weiteren Wörter an: 'bitte'\nAufruf: '"),
    (["stop", "now"], "'stop' nimmt keine weiteren Wörter an: 'now'\nAufruf: '"),
    (["install", "--wait", "30"], "Die Option --wait gilt nicht für 'install'.\nAufruf: '"),
])
def test_a_command_the_service_manager_refuses_exits_with_1(wine, words, message):
    code, output = wine.probe(*words)
    assert code == 1
    assert message in output


def test_a_second_install_is_refused_and_leaves_the_first_in_place(wine, markers):
    wine.succeed("install")
    try:
        code, output = wine.probe("install")
        assert (code, output) == (1, "Fehler: Der Dienst ist bereits installiert (1073)\n")
        assert wine.state() == "stopped"
    finally:
        wine.clean_up()


def test_files_are_created_read_appended_and_replaced_under_unicode_names(wine, tmp_path):
    assert wine.probe_lines("files", wine.windows_path(tmp_path)) == (0, [
        "read_at 3 ell",
        "short read 2",
        "size 5",
        "create existing: runtime",
        "open missing: not found",
        "open folder: not found",
        "appended hello world",
        "after replace replaced",
        "replace while held briefly after a wait",
        "replace while held: permission",
        "still after a wait",
        "utf-8 name kept wide",
        "temporary temporary",
    ])
    assert sorted(path.name for path in tmp_path.iterdir()) == ["erste Datei ä.txt"]


def test_a_file_opens_within_its_folder_only_where_its_links_lead_into_it(wine, tmp_path):
    """Wine follows the links of the file system below; it makes no junctions of its own."""
    (tmp_path / "share" / "P_1").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "share" / "P_1" / "a.dcm").write_text("image")
    (tmp_path / "outside" / "secret.txt").write_text("secret")
    (tmp_path / "share" / "P_1" / "same.dcm").symlink_to("a.dcm")
    (tmp_path / "share" / "P_1" / "scan1.dcm").symlink_to(tmp_path / "outside" / "secret.txt")
    (tmp_path / "share" / "Fremd").symlink_to(tmp_path / "outside", target_is_directory=True)
    assert wine.probe_lines("inside", wine.windows_path(tmp_path)) == (0, [
        "plain image",
        "link inside image",
        "link to a file outside outside",
        "link to a folder outside outside",
        "long form image",
        "other letter case image",
    ])


def test_folders_are_made_written_into_moved_and_listed_through_handles_only_inside_the_share(wine, tmp_path):
    """Wine follows the links of the file system below also where a reparse point is to be opened itself, lists a
    link to a file as that file, and renames what a link leads to instead of the link, so that no name is swapped
    for a link here: the swaps are shown by the unit tests."""
    share, outside = tmp_path / "share", tmp_path / "outside"
    (share / "P_1" / "x").mkdir(parents=True)
    (share / "P_2").mkdir()
    outside.mkdir()
    (share / "P_1" / "a.dcm").write_text("image")
    (share / "P_1" / "x" / "b.dcm").write_text("image")
    (outside / "secret.dcm").write_text("secret")
    (share / "P_1" / "c.dcm").symlink_to(outside / "secret.dcm")
    (share / "Fremd").symlink_to(outside, target_is_directory=True)
    (share / "P_1" / "z").symlink_to(outside, target_is_directory=True)
    code, output = wine.probe_lines("folders", wine.windows_path(tmp_path))
    assert (code, output) == (0, [
        "a link to a folder outside, made when missing: outside",
        "a link to a folder outside, made new: runtime",
        "a link to a folder outside, itself: outside",
        "a folder inside, made when missing: no error",
        "created again: runtime",
        "moved: M.dcm",
        # A link to a folder outside is passed over, as the folder that it opens lies outside.
        "listed: a.dcm c.dcm x\\b.dcm",
    ])
    assert (share / "P_2" / "M" / "M.dcm").read_text() == "image"
    assert sorted(path.name for path in share.iterdir()) == ["Fremd", "P_1", "P_2", "P_3"]
    assert [path.name for path in outside.iterdir()] == ["secret.dcm"]


def test_children_get_their_words_input_and_environment_unchanged(wine):
    code, output = wine.probe("children", program="os_probe.exe")
    # The child's own line ends are CR LF, inside the lines that the parent writes.
    assert (code, output.replace("\r", "").splitlines()) == (0, [
        "words exit 0",
        "[a b]",
        "[]",
        '[q"uote\\]',
        "[back\\\\]",
        "[Grüße]",
        "exit code 3",
        "echo piped input",
        "",
        "missing program: not found",
        "missing folder: not found",
        "own environment Wert ä",
        "child environment Wert ä",
        "child line line one",
        "child line line two",
        "killed yes",
    ])


# Wine takes the OEM code page, the one of a new console, from the locale.
@pytest.mark.parametrize("locale, oem", [("C.UTF-8", "437"), ("ru_RU.UTF-8", "866")])
def test_console_text_is_read_in_its_code_page_and_the_console_keeps_its_own(wine, locale, oem):
    # A terminal as standard input gives the probe a console, as the administrator's window would.
    leader, terminal = pty.openpty()
    try:
        with open(wine.folder / "console.out", "w+b") as output:
            code = subprocess.run(["wine", str(PROGRAMS / "os_probe.exe"), "console"],
                                  env={**wine.environment, "LC_ALL": locale}, stdin=terminal, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=120).returncode
            output.seek(0)
            lines = output.read().decode().replace("\r\n", "\n").splitlines()
    finally:
        os.close(leader)
        os.close(terminal)
    # What a console tool of the system writes: each character the code page lacks is a question mark.
    emitted = "Grüße, Привет".encode("cp" + oem, "replace").decode("cp" + oem)
    assert (code, lines) == (0, [f"oem {oem}", f"console {oem}", f"after exit {oem}", f"after an end at once {oem}",
                                 "console now 65001", f"decoded {emitted}"])


def test_text_reaches_a_console_as_its_characters_and_a_file_as_utf8(wine):
    leader, terminal = pty.openpty()
    try:
        code = subprocess.run(["wine", str(PROGRAMS / "os_probe.exe"), "say", "Praxis Müller"],
                              env={**wine.environment, "LC_ALL": "C.UTF-8"}, stdin=terminal, stdout=terminal,
                              stderr=terminal, timeout=120).returncode
        os.set_blocking(leader, False)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        os.close(terminal)
    assert code == 0 and "Praxis Müller" in shown.decode("utf-8", "replace"), shown
    assert wine.probe("say", "Praxis Müller", program="os_probe.exe") == (0, "Praxis Müller\n")


def test_a_wake_up_handed_back_and_forth_is_never_lost(wine):
    # The same hand-off through MinGW's std::binary_semaphore hangs here, in some runs within a hundred rounds.
    assert wine.probe("handoff", "100000", program="threads_probe.exe") == (0, "handed back and forth 100000 times\n")


def test_the_event_source_names_the_program_as_its_message_file_while_the_service_is_installed(wine):
    assert wine.registry_values(EVENT_SOURCE) is None
    wine.succeed("install")
    try:
        assert wine.registry_values(EVENT_SOURCE) == {
            "EventMessageFile": ("REG_EXPAND_SZ", wine.windows_path(PROGRAMS / "service_probe.exe")),
            "TypesSupported": ("REG_DWORD", "0x7"),
        }
        # An installation that lacks the key, as one made by an earlier version, gets it at the update.
        subprocess.run(["wine", "reg", "delete", EVENT_SOURCE, "/f"], env=wine.environment, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        assert wine.registry_values(EVENT_SOURCE) is None
        wine.succeed("update")
        assert wine.registry_values(EVENT_SOURCE)["TypesSupported"] == ("REG_DWORD", "0x7")
    finally:
        wine.clean_up()
    assert wine.registry_values(EVENT_SOURCE) is None


# The event identifiers that the service writes, with their severity bits, and the texts the Event Viewer makes
# of them and their insertion strings.
@pytest.mark.parametrize("event_id, insertions, text", [
    ("0x40000001", ["Orvanis4WebService", ""], "The service Orvanis4WebService has started."),
    ("0x40000002", ["Datenbank geöffnet"], "Datenbank geöffnet"),
    ("0x80000003", ["Archiv langsam"], "Archiv langsam"),
    ("0xC0000004", ["Port 443 belegt"], "Port 443 belegt"),
])
def test_the_registered_message_file_gives_each_entry_its_text(wine, event_id, insertions, text):
    wine.succeed("install")
    try:
        code, output = wine.probe("describe", event_id, *insertions)
        assert (code, output.strip()) == (0, text)
    finally:
        wine.clean_up()
