"""Measures the program beside its references and prints each figure with its target.

Usage: scripts/bench [AREA...]

An area is a module of this package with a function `run(report, folder)`; `folder` is an empty one of its own.
"""

import importlib
import pkgutil
import sys
import tempfile
from pathlib import Path

from .measuring import Report


def main(wanted):
    names = [module.name for module in pkgutil.iter_modules([str(Path(__file__).parent)]) if module.name != "__main__"]
    modules = {name: importlib.import_module(f"bench.{name}") for name in names}
    areas = {name: module for name, module in modules.items() if hasattr(module, "run")}
    if set(wanted) - set(areas):
        sys.exit(f"{__doc__}\nAreas: {', '.join(areas)}")

    report = Report()
    for name in wanted or areas:
        report.area = name
        with tempfile.TemporaryDirectory(prefix="tavrinox-bench-") as folder:
            areas[name].run(report, Path(folder))
    print(f"\n{report.met} targets met, {report.missed} missed")


main(sys.argv[1:])
