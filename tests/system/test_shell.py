"""The routes of the application's shell: practice information, certificate, status, icons and static pages."""

import base64
import io
import json
import os
import re

import pytest
from PIL import Image

from samples.people import Person
from tests.support.archives import orvanis_archive
from tests.support.program import copy_program_folder

INFO_KEYS = ["PRAXIS", "ZUSATZ", "STRASSE", "PLZ", "STADT", "LAND", "TELEFON", "FAX", "EMAIL", "WEB", "LOGO_BASE64"]


def info(**values):
    return {key: values.get(key, "Zahnarztpraxis" if key == "PRAXIS" else "") for key in INFO_KEYS}


@pytest.mark.parametrize("body, stored", [
    ({}, info()),
    (None, info()),
    ({"PRAXIS": "  Praxis Dr. Weiß  ", "PLZ": " 12345", "UNBEKANNT": "x"}, info(PRAXIS="Praxis Dr. Weiß", PLZ="12345")),
    ({"PRAXIS": "   "}, info(PRAXIS="")),
])
def test_the_practice_information_is_stored_with_its_defaults(make_program, body, stored):
    program = make_program(APP={"DEBUG": False}, INFO={"PRAXIS": "Alt", "EXTRA": "weg"})
    client = program.login()
    before = program.config
    answer = client.post("/api/info-settings", data=json.dumps(body), headers={"Content-Type": "application/json"})
    assert (answer.status_code, answer.json()) == (200, {"success": True, "message": "Praxisdaten gespeichert.",
                                                         "info": stored})
    assert client.get("/api/info-settings").json() == {"success": True, "info": stored}
    text = program.config_file.read_text("utf-8")
    assert json.loads(text) == {**before, "INFO": stored}
    assert '\n    "INFO": {' in text and ("Weiß" in text) == ("Weiß" in str(body))
    assert json.dumps({"PRAXIS": stored["PRAXIS"]})[1:-1] in client.get("/").text


def data_url(image_format, size=(40, 30), kind=None, noise=False):
    image = Image.frombytes("RGB", size, os.urandom(size[0] * size[1] * 3)) if noise else Image.new("RGB", size, "teal")
    buffer = io.BytesIO()
    image.save(buffer, image_format)
    return f"data:image/{kind or image_format.lower()};base64,{base64.b64encode(buffer.getvalue()).decode()}"


def test_only_a_small_image_is_kept_as_the_logo(make_program):
    program = make_program(INFO={"PRAXIS": "Alt"})
    client = program.login()
    not_an_image = "Das Logo ist kein lesbares Bild."
    for logo, message in [
        (data_url("PNG"), None),
        (data_url("JPEG"), None),
        (data_url("WEBP"), None),
        ("", None),
        ("data:image/svg+xml;base64," + base64.b64encode(b"<svg onload='alert(1)'/>").decode(),
         "Das Logo muss ein Bild im Format PNG, JPEG oder WebP sein."),
        ("https://example.invalid/logo.png", "Das Logo muss ein Bild im Format PNG, JPEG oder WebP sein."),
        (data_url("PNG", (480, 480), noise=True), "Das Logo darf höchstens 512 KiB groß sein."),
        (data_url("PNG", (2048, 8)), None),
        (data_url("PNG", (8, 2049)), "Das Logo darf höchstens 2048 × 2048 Pixel groß sein."),
        ("data:image/png;base64," + "A" * (20 << 20), "Das Logo darf höchstens 512 KiB groß sein."),
        (data_url("JPEG", kind="png"), not_an_image),
        ("data:image/png;base64,kein Base64!", not_an_image),
        (data_url("PNG")[:-40], not_an_image),
    ]:
        before = program.config_file.read_text("utf-8")
        answer = client.post("/api/info-settings", json={"PRAXIS": "Neu", "LOGO_BASE64": logo})
        if message:
            assert (answer.status_code, answer.json()) == (400, {"success": False, "message": message}), logo[:40]
            assert program.config_file.read_text("utf-8") == before
        else:
            assert answer.status_code == 200 and answer.json()["info"]["LOGO_BASE64"] == logo
            assert logo in client.get("/").text


@pytest.mark.parametrize("spoil, body", [
    (None, {"FAX": 123}),
    (None, [1, 2]),
    ("remove", {"PRAXIS": "Neu"}),
    ("garble", {"PRAXIS": "Neu"}),
])
def test_a_failed_save_changes_nothing(make_program, spoil, body):
    program = make_program(INFO={"PRAXIS": "Alt"})
    client = program.login()
    before = program.config_file.read_text("utf-8")
    if spoil == "remove":
        program.config_file.unlink()
    if spoil == "garble":
        program.config_file.write_text("{kaputt", "utf-8")
    answer = client.post("/api/info-settings", json=body)
    assert answer.status_code == 500 and answer.json()["success"] is False
    assert "Praxisdaten konnten nicht gespeichert werden: " + answer.json()["message"] in program.log
    assert client.get("/api/info-settings").json()["info"]["PRAXIS"] == "Alt"
    if spoil is None:
        assert program.config_file.read_text("utf-8") == before
    if spoil == "remove":
        assert not program.config_file.exists(), "a missing file is not silently written from memory"


def test_the_certificate_download_is_the_authority_in_use(make_program, certificates, tmp_path):
    assert make_program().client().get("/ca.crt").status_code == 404
    own_authority = tmp_path / "eigene-ca.crt"
    own_authority.write_bytes((certificates / "ca.crt").read_bytes() + b"\n")
    program = make_program(SSL={"ENABLED": True, "CACERTFILE": str(own_authority)})
    answer = program.client().get("/ca.crt")
    assert answer.content == own_authority.read_bytes()
    assert answer.headers["Content-Type"] == "application/x-x509-ca-cert"
    assert answer.headers["Content-Disposition"].startswith("attachment") and "ca.crt" in answer.headers[
        "Content-Disposition"]


def test_the_status_answers_a_valid_key_only(make_program):
    program = make_program()
    assert program.api_client().get("/status").json() == {"status": "online", "message": "Orvanis 4 Web ready!"}
    for key in ("falsch", ""):
        answer = program.client().get("/status", params={"api_key": key})
        assert answer.status_code == 401
    assert answer.json()["message"] == "API-Key fehlt. Bitte nutzen Sie den X-API-KEY Header."
    assert program.client().get("/status?api_key=falsch").json()["message"] == "Ungültiger API-Key."


def test_the_shell_files_and_pages(make_program):
    program = make_program(DATA_SOURCES={"orvanis": {"TYPE": "orvanis", "ENABLED": True}})
    client = program.client()
    worker = client.get("/sw.js?v=4")
    assert (worker.headers["Content-Type"], worker.headers["Cache-Control"]) == (
        "application/javascript", "no-cache, no-store, must-revalidate")
    assert worker.content == (program.executable.parent / "static/sw.js").read_bytes()

    icon = client.get("/data-sources/icon/orvanis")
    assert (icon.status_code, icon.headers["Content-Type"], icon.content[:4]) == (200, "image/x-icon", b"\0\0\1\0")
    assert client.get("/data-sources/icon/Orvanis").status_code == 404

    offline = client.get("/offline.html").text
    assert "Keine Verbindung verfügbar." in offline and "Automatischer Verbindungsversuch läuft…" in offline

    licences = client.get("/about/licenses").text
    links = re.findall(r'href="(/static/licenses/[^"]+)"', licences)
    assert links and all(client.get(link).status_code == 200 for link in links)


def test_findings_need_a_path(make_program, tmp_path):
    archive = orvanis_archive(tmp_path / "archive", Person("Meier", "Max"))
    client = make_program(DATA_SOURCES={"orvanis": archive.settings()}).login()
    assert client.post("/patient/api/set_active_patient", json=client.search("Meier")[0]).status_code == 200
    for query in ("", "?path="):
        answer = client.get("/api/get_findings" + query)
        assert (answer.status_code, answer.json()) == (400, [])
    assert client.get("/api/get_findings?path=orvanis::P_1\\x.tif").json() == []


def test_a_template_beside_the_program_replaces_the_built_in_one(make_program, tmp_path):
    folder = copy_program_folder(tmp_path / "bin")
    (folder / "templates").mkdir()
    (folder / "templates" / "start.html").write_text(
        "{% extends 'base.html' %}{% block content %}Eigene Startseite{% endblock %}", "utf-8")
    program = make_program(bin_folder=folder)
    client = program.login()
    assert "Eigene Startseite" in client.get("/").text
    assert "Eigene Startseite" not in client.get("/patient/").text and 'id="patientTableBody"' in client.get(
        "/patient/").text


def test_pages_show_no_secret(make_program):
    program = make_program(DATA_SOURCES={"orvanis": {"TYPE": "orvanis", "ENABLED": True,
                                                     "DATABASE": {"PWD": "archiv-geheim"}}})
    client = program.login()
    secret_key = program.config["APP"]["SECRET_KEY"]
    for page in ("/", "/patient/", "/login", "/offline.html"):
        text = client.get(page).text
        assert "archiv-geheim" not in text and secret_key not in text, page
