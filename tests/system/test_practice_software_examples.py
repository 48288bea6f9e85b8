"""The curl examples of the interface for practice software, run as they stand against the sample archives."""

import io
import json
import os
import re
import subprocess
import zipfile

import pytest
from PIL import Image

from samples import dbswin, orvanis
from tests.support.program import ROOT

DOCUMENT = ROOT / "docs" / "practice-software.md"
BLOCK = re.compile(r"^```(\w+)( \w+)?\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# Values that differ from call to call; the example only shows their form.
FRESH_EACH_CALL = {"sso_token", "sso_login_url"}


def examples():
    """The shell blocks in order, each with the answer block that follows it, if one does."""
    found = []
    for language, label, body in BLOCK.findall(DOCUMENT.read_text("utf-8")):
        if language == "sh":
            found.append({"command": body, "answer": None})
        elif language == "json" and label.strip() == "answer":
            assert found and found[-1]["answer"] is None, "an answer block must follow its command"
            found[-1]["answer"] = json.loads(body)
        elif language == "json" and label.strip() == "manifest":
            found[-1]["manifest"] = json.loads(body)
    return found


def assert_shows(shown, actual, where="answer"):
    """Every key and value that the document shows is in the answer; lists show their first elements."""
    if isinstance(shown, dict):
        assert isinstance(actual, dict), where
        for key, value in shown.items():
            assert key in actual, f"{where}.{key} is missing"
            if key in FRESH_EACH_CALL:
                assert isinstance(actual[key], str) and actual[key], f"{where}.{key}"
            else:
                assert_shows(value, actual[key], f"{where}.{key}")
    elif isinstance(shown, list):
        assert isinstance(actual, list) and len(actual) >= len(shown), where
        for index, value in enumerate(shown):
            assert_shows(value, actual[index], f"{where}[{index}]")
    else:
        assert actual == shown, f"{where}: the document shows {shown!r}, the program answers {actual!r}"


@pytest.fixture(scope="module")
def program(make_shared_program, tmp_path_factory):
    folder = tmp_path_factory.mktemp("archives")
    (folder / "orvanis").mkdir()
    (folder / "dbswin").mkdir()
    sources = {"orvanis": orvanis.build_sample(folder / "orvanis"), "dbswin": dbswin.build_sample(folder / "dbswin")}
    return make_shared_program(SSL={"ENABLED": True}, DATA_SOURCES=sources)


def test_the_curl_examples_work_as_documented(program, tmp_path):
    pvs = program.api_client()
    environment = {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}
    environment.update(TAVRINOX=program.url, API_KEY=pvs.headers["X-API-KEY"])

    found = examples()
    assert len(found) >= 7, "the document's examples were not found"
    for example in found:
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", example["command"]], cwd=tmp_path, env=environment,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, f"{example['command']}\n{run.stderr}"
        if example["answer"] is not None:
            assert_shows(example["answer"], json.loads(run.stdout))
        if "manifest" in example:
            with zipfile.ZipFile(tmp_path / "thumbnails.zip") as archive:
                assert_shows(example["manifest"], json.loads(archive.read("manifest.json")), "manifest")
                assert Image.open(io.BytesIO(archive.read("panorama.jpg"))).format == "JPEG"

    assert (tmp_path / "ca.crt").read_bytes() == program.ca_file.read_bytes()
    assert Image.open(tmp_path / "thumbnail.jpg").format == "JPEG"
    assert Image.open(tmp_path / "20251128_164000.png").format == "PNG"

