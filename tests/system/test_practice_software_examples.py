"""The curl examples of the interface for practice software, run as they stand against the sample archives."""

import io
import json
import os
import re
import subprocess
import zipfile
from urllib.parse import urlsplit

import pytest
from PIL import Image

from samples import dbswin, orvanis
from tests.support.archives import unbound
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


def assert_documented(statement):
    """The document says this, whatever its line breaks; the test that calls this shows that it holds."""
    assert " ".join(statement.split()) in " ".join(DOCUMENT.read_text("utf-8").split()), statement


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
    elif isinstance(shown, str) and unbound(shown) != shown:
        # The tags of the archives' state differ from one installation to the next; the example shows their form.
        assert isinstance(actual, str) and unbound(actual) != actual, f"{where}: {actual!r} bears no tags"
        assert unbound(actual) == unbound(shown), f"{where}: the document shows {shown!r}, the program answers {actual!r}"
    else:
        assert actual == shown, f"{where}: the document shows {shown!r}, the program answers {actual!r}"


@pytest.fixture(scope="module")
def program(make_shared_program, tmp_path_factory):
    folder = tmp_path_factory.mktemp("archives")
    sources = {}
    for key, build_sample in (("orvanis", orvanis.build_sample), ("dbswin", dbswin.build_sample)):
        (folder / key).mkdir()
        sources[key] = build_sample(folder / key)
    return make_shared_program(SSL={"ENABLED": True}, DATA_SOURCES=sources)


def test_the_curl_examples_work_as_documented(program, tmp_path):
    assert_documented("The examples below are run by the test suite against the Orvanis and the DBSWIN sample "
                      "archive alone, so they stay true.")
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



# Blanks around the number do not count; the archive is searched for the number as it is sent.
@pytest.mark.parametrize("patid, found", [
    ("1001", True),
    ("  1001 ", True),
    ("10-01", False),
    ("01001", False),
    ("9999", False),
])
def test_the_number_is_looked_for_as_it_is_sent(program, patid, found):
    assert_documented("Blanks around the number do not count. The archive is searched for the number as it is sent, "
                      "so send it as the archive holds it: `10-01` does not find `1001`.")
    answer = program.api_client().post("/vdds/api/find_patient", json={
        "PATIENT": {"PATID": patid}, "lookup": {"source": "orvanis", "id_field": "cardid"}})
    assert answer.status_code == (200 if found else 404)
    if found:
        assert answer.json()["patient"]["nachname"] == "Müller"


@pytest.mark.parametrize("route, query, status", [
    ("thumbnail", {}, 400),
    ("thumbnail", {"path": "orvanis::P_1\\..\\..\\x.jpg"}, 403),
    ("thumbnail", {"path": "orvanis::P_1\\Preview\\fehlt.jpg"}, 404),
    ("image", {}, 400),
    ("image", {"path": "orvanis::P_1\\20251128_164000.tif", "format": "dicom"}, 415),
    ("image", {"path": "orvanis::P_1\\fehlt.tif"}, 500),
])
def test_the_media_routes_answer_their_errors_as_html_pages(program, route, query, status):
    assert_documented("or an error of the routes that send images and thumbnails, which answer with the server's HTML "
                      "error page.")
    answer = program.api_client().get(f"/vdds/api/media/{route}", params=query)
    assert (answer.status_code, answer.headers["Content-Type"].split(";")[0]) == (status, "text/html")


def test_a_sign_on_address_that_no_longer_holds_lands_on_the_login_page(program):
    assert_documented('it leads to the login page with the message "Sitzung abgelaufen." (a browser that is logged in '
                      "already sees the start page).")
    pvs = program.api_client()
    address = pvs.post("/api/create_sso_session", json={
        "PATIENT": {"PATID": "1001", "LASTNAME": "Müller", "FIRSTNAME": "Jürgen", "BIRTHDAY": "14.03.1968"}},
    ).json()["sso_login_url"]
    browser = program.client()
    assert browser.get(address, follow=True).url.endswith("/untersuchung/")
    for client, page in ((program.client(), "/login"), (program.login(), "/")):
        answer = client.get(address, follow=True)
        assert urlsplit(answer.url).path == page and "Sitzung abgelaufen." in answer.text
