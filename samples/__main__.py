"""Makes the sample archives, and a configuration that serves them.

Usage: python3 -m samples FOLDER [PROGRAM ARGUMENT...]

FOLDER is what the program is then given as PROGRAMDATA. Archives that are already there, and
settings that have been changed since, are left alone. With a PROGRAM, the stand-in servers of the
samples are started, the program is run with PROGRAMDATA=FOLDER, and the servers end with it.
"""

import json
import shutil
import sys
from pathlib import Path

from . import dbswin, orvanis, stand_ins

# By instance key: a function that builds an archive in a folder and returns its entry for DATA_SOURCES.
SAMPLES = {
    "orvanis": orvanis.build_sample,
    "dbswin": dbswin.build_sample,
    **stand_ins.SAMPLES,
}


def make_samples(folder):
    config_file = folder / "Orvanis 4 Web" / "config.json"
    config_file.parent.mkdir(parents=True, exist_ok=True)
    config = json.loads(config_file.read_text("utf-8")) if config_file.exists() else {}
    for key, build_sample in SAMPLES.items():
        archive = folder / "archives" / key
        finished = archive / ".finished"
        if finished.exists():
            continue
        print(f"Making the sample archive '{key}'", flush=True)
        shutil.rmtree(archive, ignore_errors=True)
        archive.mkdir(parents=True)
        config.setdefault("DATA_SOURCES", {})[key] = build_sample(archive)
        config_file.write_text(json.dumps(config, indent=2), "utf-8")
        finished.touch()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    make_samples(Path(sys.argv[1]).resolve())
    if len(sys.argv) > 2:
        sys.exit(stand_ins.serve(Path(sys.argv[1]).resolve(), sys.argv[2:]))
