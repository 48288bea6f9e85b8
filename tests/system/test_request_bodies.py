"""What each route that reads a JSON body answers to a body it cannot use."""

import io
import json
import zipfile

import pytest

from samples.people import Person
from tests.support.archives import orvanis_archive

BODIES = {
    "undeclared": ('{"a": 1}', "text/plain"),
    "malformed": ("{", "application/json"),
    "false": ("[]", "application/json"),
    "list": ("[1]", "application/json"),
}
UNSUPPORTED = (415, "text/html", "The content type of the request is not application/json.")
INVALID = (400, "text/html", "The body of the request is not valid JSON.")
NO_PATH = (400, "text/html", "path fehlt")
NOT_AN_OBJECT = (400, "text/html", "Der JSON-Inhalt ist kein Objekt.")
SETTINGS_NOT_SAVED = {"undeclared": (500, "application/json", {"success": False, "message": UNSUPPORTED[2]}),
                      "malformed": (500, "application/json", {"success": False, "message": INVALID[2]})}
SOURCE_INCOMPLETE = ["Bilddatenpfad fehlt.", "ODBC Treiber fehlt.", "Server / Instanz fehlt.", "Datenbank fehlt."]
SOURCE_WARNINGS = ["Importpfad fehlt. Bildimport ist dann nicht möglich."]


def refused_unless_json(when_false, when_list=None):
    return {"undeclared": UNSUPPORTED, "malformed": INVALID, "false": when_false,
            **({"list": when_list} if when_list else {})}


def same_for_all(answer, *bodies):
    return {body: answer for body in bodies or ("undeclared", "malformed", "false")}


# Client, path and, for each body sent, the status, content type and JSON answer or text on the error page.
# Bodies that would change the stored configuration are left out.
ROUTES = [
    ("admin", "/admin/api/data_sources/save", SETTINGS_NOT_SAVED),
    ("admin", "/admin/api/data_sources/test/orvanis", refused_unless_json(
        (200, "application/json", {"success": False, "message": "Validierung fehlgeschlagen.",
                                   "errors": SOURCE_INCOMPLETE, "warnings": SOURCE_WARNINGS}))),
    ("admin", "/admin/api/data_sources/validate/orvanis", refused_unless_json(
        (200, "application/json", {"valid": False, "errors": SOURCE_INCOMPLETE, "warnings": SOURCE_WARNINGS}),
        (400, "text/html", "Die Einstellungen einer Datenquelle müssen ein JSON-Objekt sein."))),
    ("admin", "/admin/api/mail/test", refused_unless_json(
        (400, "application/json", {"success": False, "message": "Keine Zieladresse angegeben"}),
        (400, "text/html", "Der Mail-Test erwartet ein JSON-Objekt."))),
    ("user", "/api/change_password", refused_unless_json(
        (400, "application/json", {"success": False, "message": "Bitte alle Felder ausfüllen."}),
        (400, "application/json", {"success": False, "message": "Bitte alle Felder ausfüllen."}))),
    ("user", "/api/info-settings", SETTINGS_NOT_SAVED),
    ("user", "/patient/api/set_active_patient", refused_unless_json(
        (404, "application/json", {"error": "Patient nicht gefunden"}),
        (400, "text/html", "Der Patient muss ein JSON-Objekt sein"))),
    ("patient", "/ausgabe/api/export-zip", same_for_all(
        (400, "application/json", {"error": "Keine Bilder für den ZIP-Export ausgewählt."}),
        "undeclared", "malformed", "false", "list")),
    ("patient", "/ausgabe/api/send-mail", same_for_all(
        (400, "application/json", {"error": "Keine Empfängeradresse angegeben."}),
        "undeclared", "malformed", "false", "list")),
    ("user", "/patient/api/volume/prepare", {**same_for_all(NO_PATH), "list": NOT_AN_OBJECT}),
    ("user", "/patient/api/volume/panorama", {**same_for_all(NO_PATH), "list": NOT_AN_OBJECT}),
    ("key", "/api/create_sso_session", refused_unless_json(
        (400, "application/json", {"error": "missing_data", "message": "Keine Patientendaten empfangen"}),
        (400, "application/json", {"error": "missing_data", "message": "Keine Patientendaten empfangen"}))),
    ("key", "/vdds/api/media/images", refused_unless_json(
        (404, "application/json", {"error": "patient_not_found", "aufnahmen": []}),
        (404, "application/json", {"error": "patient_not_found", "aufnahmen": []}))),
    ("key", "/vdds/api/find_patient", same_for_all(
        (400, "application/json", {"found": False, "error": "missing_patid"}),
        "undeclared", "malformed", "false", "list")),
    ("key", "/vdds/api/media/thumbnails", refused_unless_json(
        (200, "application/zip", {"files": {}, "errors": {}}), (200, "application/zip", {"files": {}, "errors": {}}))),
]
CASES = [(client, path, body, answer) for client, path, answers in ROUTES for body, answer in answers.items()]


@pytest.fixture(scope="module")
def clients(make_shared_program, tmp_path_factory):
    archive = orvanis_archive(tmp_path_factory.mktemp("archive"), Person("Meier", "Max"))
    program = make_shared_program(DATA_SOURCES={"orvanis": archive.settings()})
    program.add_user("benutzer")

    def with_patient():
        client = program.login("benutzer", "geheim")
        assert client.post("/patient/api/set_active_patient", json=client.search("Meier")[0]).ok
        return client

    return {"admin": program.login, "user": lambda: program.login("benutzer", "geheim"),
            "patient": with_patient, "key": program.api_client}


@pytest.mark.parametrize("client, path, body, expected", CASES, ids=[f"{p} {b}" for _, p, b, _ in CASES])
def test_what_each_route_answers_to_an_unusable_body(clients, client, path, body, expected):
    data, content_type = BODIES[body]
    answer = clients[client]().post(path, data=data.encode(), headers={"Content-Type": content_type})
    status, kind, content = expected
    assert (answer.status_code, answer.headers["Content-Type"].split(";")[0]) == (status, kind)
    if kind == "application/json":
        assert answer.json() == content
    elif kind == "application/zip":
        assert json.loads(zipfile.ZipFile(io.BytesIO(answer.content)).read("manifest.json")) == content
    else:
        assert f"<p>{content}</p>" in answer.text or f"<h1>{content}</h1>" in answer.text
