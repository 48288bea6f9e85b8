"""Originals through the bridge: the memory they need beside their size, and how their time grows with it."""

import json
import subprocess

from samples import romexis
from samples.stand_ins import BRIDGE
from tests.support.program import BUILD

MB = 1 << 20


def fetch(folder, size):
    archive = folder / "archive.json"
    data = romexis.read_archive(archive)
    data["faults"] = {"large": size}
    archive.write_text(json.dumps(data), "utf-8")
    settings = {"JAVA_BIN": str(BRIDGE), "KEYVAULT": str(archive),
                "KEYVAULT_PASSWORD": data["password"], "TIMEOUT": 120, "PROGRAM": str(folder / "Kestrova.jar")}
    runs = [json.loads(subprocess.check_output([BUILD / "romexis_bridge_timings", json.dumps(settings)]))
            for _ in range(3)]
    assert all(run["size"] == size for run in runs)
    return min(run["ms"] for run in runs), max(run["extra_memory"] for run in runs)


def run(report, folder):
    romexis.build_archive(folder / "archive.json", patients=1)
    (folder / "Kestrova.jar").write_bytes(b"stand-in")
    small_ms, _ = fetch(folder, 10 * MB)
    large_ms, large_memory = fetch(folder, 50 * MB)
    report.limit("memory for a 50 MB original, in sizes", large_memory / (50 * MB), "x", at_most=3)
    report.ratio("time for a 50 MB original", large_ms, 5 * small_ms, "ms", "5 times 10 MB", at_most=1.3)
