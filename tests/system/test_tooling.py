"""The project's own tools: the scripts' command lines, and the tests' record of the program's answers."""

import subprocess

import pytest

from tests.support.program import ROOT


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
