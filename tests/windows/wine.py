"""A private Wine prefix with a server of its own, whose service manager lives as long as the prefix is open."""
import os
import subprocess
from contextlib import contextmanager


def windows_path(path):
    """Wine's drive Z: is the root of the file system."""
    return "Z:" + str(path).replace("/", "\\")


@contextmanager
def wine_prefix(prefix, **variables):
    """Yields the environment for the commands in the prefix, which is made when missing."""
    prefix.mkdir(parents=True, exist_ok=True)
    environment = {**os.environ, "WINEPREFIX": str(prefix), "WINEARCH": "win64", "WINEDEBUG": "-all",
                   "WINEDLLOVERRIDES": "mscoree,mshtml=", **variables}
    # A persistent server keeps the prefix's service manager alive between commands.
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=environment, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["wineboot"], env=environment, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        yield environment
    finally:
        # Ends the processes of this prefix, its service manager among them, and then the server itself.
        subprocess.run(["wineserver", "-k"], env=environment, timeout=60)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
