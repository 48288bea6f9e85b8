"""Makes the sample archives, and a configuration that serves them.

Usage: python3 -m samples FOLDER [PROGRAM ARGUMENT...]

FOLDER is what the program is then given as PROGRAMDATA. Archives that are already there, and
settings that have been changed since, are left alone. With a PROGRAM, the stand-in servers of the
samples are started, the program is run with PROGRAMDATA=FOLDER, and the servers end with it; once the program
listens, it is said where to log in.
The program runs from FOLDER/program, a copy of its folder without a config.json: the program
prefers a config.json beside itself to the one in its data folder, and the samples are served by
theirs, whatever the program's own folder holds.
"""

import json
import os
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


def program_for_the_samples(folder, command):
    """`command` with its program replaced by the one in FOLDER/program, whose files are links to the program's
    own where the file system allows, else copies."""
    program = Path(command[0]).resolve()
    private = folder / "program"
    shutil.rmtree(private, ignore_errors=True)

    def link(source, destination):
        try:
            os.link(source, destination)
        except OSError:
            shutil.copy2(source, destination)

    shutil.copytree(program.parent, private, copy_function=link,
                    ignore=lambda parent, names: ["config.json"] if Path(parent) == program.parent else [])
    return [str(private / program.name), *command[1:]]


def announce(folder, config):
    """Where to log in, said once the program listens and its certificate authority is there."""
    scheme = "https" if config.get("SSL", {}).get("ENABLED", True) else "http"
    data = folder / "Orvanis 4 Web"
    print(f"""
Open {scheme}://localhost:{config.get("SERVER", {}).get("PORT", 5000)}/ and log in as "admin". Ctrl+C ends the server.
  The password:  INITIAL_ADMIN_PASSWORD in {data / "secrets.json"}
  The browser will warn until it trusts {data / "certs" / "ca.crt"}
""", flush=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    make_samples(Path(sys.argv[1]).resolve())
    if len(sys.argv) > 2:
        folder = Path(sys.argv[1]).resolve()
        sys.exit(stand_ins.serve(folder, program_for_the_samples(folder, sys.argv[2:]),
                                 ready=lambda config: announce(folder, config)))
