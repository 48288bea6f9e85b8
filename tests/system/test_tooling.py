"""The project's own tools: the scripts' command lines, and the tests' record of the program's answers."""

import socket
import subprocess
from types import SimpleNamespace

import pytest

from tests.support import program as program_support
from tests.support.program import ROOT, Program


USAGE = "Usage: scripts/test [--from STAGE], where STAGE is one of the names in brackets that each stage shows."
STAGES = "format build windows unit system asan asan-system tsan tsan-unit tsan-firebird tsan-system fuzz"


# Each is refused before anything is installed or built.
@pytest.mark.parametrize("words, message", [
    (["--from"], f"{USAGE} The stages are: {STAGES}"),
    (["--from", ""], f"{USAGE} The stages are: {STAGES}"),
    (["--from", "nix"], f'scripts/test: no stage is called "nix"; the stages are: {STAGES}'),
    (["--frm", "unit"], USAGE),
])
def test_scripts_test_names_its_usage_for_words_it_cannot_take(words, message):
    run = subprocess.run([ROOT / "scripts" / "test", *words], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr, run.stdout) == (2, message + "\n", "")


def answer(body):
    return SimpleNamespace(content=body, headers={"Content-Type": "text/plain"}, status_code=200,
                           url="http://127.0.0.1/", request=SimpleNamespace(method="GET"))


def test_the_record_of_answers_stays_bounded_and_still_shows_a_secret_answered_long_before(tmp_path, monkeypatch):
    monkeypatch.setattr(program_support, "ANSWER_LOG_LIMIT", 100_000)
    program = Program(tmp_path, DATA_SOURCES={"orvanis": {"PASSWORD": "Kennwort-im-Archiv"}})
    # Its leak is this test's own, not one for the search after the last test.
    program_support.started_programs.remove(program)
    program.record_answer(answer(b"the password is Kennwort-im-Archiv"))
    for _ in range(1000):
        program.record_answer(answer(b"x" * 1000))
    kept = sum(path.stat().st_size for path in tmp_path.glob("answers*"))
    assert kept < 2 * 100_000 + 2000
    assert [secret for secret, _ in program.leaked_secrets()] == ["Kennwort-im-Archiv"]


def test_a_program_whose_port_another_program_took_first_starts_on_another(make_program):
    program = make_program(start=False)
    taken = program.port
    with socket.create_server(("0.0.0.0", taken)):
        program.start()
    assert program.port != taken
    assert program.client().get("/login").status_code == 200
    assert program.config["SERVER"]["PORT"] == program.port
