"""A build with nothing changed: it skips the front end and compiles nothing."""

import subprocess

from tests.support.program import ROOT

from .measuring import milliseconds


def build():
    output = subprocess.run([ROOT / "scripts" / "build", "release"], check=True, capture_output=True, text=True).stdout
    assert "Build übersprungen" in output, output


def run(report, folder):
    report.limit("build with nothing changed", milliseconds(build, repeat=3) / 1000, "s", at_most=5)
