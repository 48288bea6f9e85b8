"""The executable build, in a tagged clone of the repository: its folder serves from another place."""
import os
import shutil
import subprocess

import pytest

from tests.support.program import BUILD, ROOT, Program

BUILDER = BUILD / "tools" / "build" / "build_executable"


def git(tree, *arguments):
    identity = ["-c", "user.name=Build", "-c", "user.email=build@praxis.invalid"]
    subprocess.run(["git", *identity, *arguments], cwd=tree, check=True, capture_output=True)


@pytest.fixture(scope="module")
def built_folder(tmp_path_factory):
    clone = tmp_path_factory.mktemp("clone") / "tree"
    git(ROOT, "clone", "-q", "--no-hardlinks", str(ROOT), str(clone))
    git(clone, "tag", "7.6.5")
    # The front end's packages are not under version control; the preparation takes those of this tree.
    (clone / "frontend" / "frontend_src" / "node_modules").symlink_to(ROOT / "frontend" / "frontend_src" / "node_modules")
    environment = {**os.environ, "CMAKE_BUILD_PARALLEL_LEVEL": "3"}
    result = subprocess.run([BUILDER, "orvanis"], cwd=clone, env=environment, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    assert "-DTAVRINOX_FILE_VERSION=7.6.5.0" in result.stdout
    return clone / "build" / "Orvanis 4 Web"


def test_the_program_folder_serves_from_another_place(built_folder, tmp_path):
    moved = shutil.copytree(built_folder, tmp_path / "anderswo" / "Orvanis 4 Web")
    assert sorted(path.name for path in moved.iterdir()) == ["runtime", "static", "tavrinox"]
    assert (moved / "runtime" / "vosk" / "libvosk.so").is_file()
    with Program(tmp_path / "data", bin_folder=moved) as program:
        login = program.client().get("/login")
        assert login.status_code == 200
        assert "Version 7.6.5" in login.text


@pytest.mark.parametrize("words, code, message", [
    ([], 1, "Usage:"),
    (["windows"], 2, "Unbekanntes Ziel: windows"),
    (["--no-prepare", "remote_proxy"], 1, "fehlt in diesem Repository"),
    (["vdds"], 1, "fehlt in diesem Repository"),
])
def test_what_cannot_be_built_is_refused(tmp_path, words, code, message):
    git(ROOT, "clone", "-q", str(ROOT), str(tmp_path / "tree"))
    git(tmp_path / "tree", "tag", "1.0.0")
    result = subprocess.run([BUILDER, *words], cwd=tmp_path / "tree", capture_output=True, text=True)
    assert result.returncode == code
    assert message in result.stdout + result.stderr
