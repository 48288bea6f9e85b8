"""Administrators manage the accounts and their API keys; the user database keeps its rules."""

import json
import re

import pytest


@pytest.fixture(scope="module")
def program(make_shared_program):
    return make_shared_program()


@pytest.fixture(scope="module")
def admin(program):
    return program.login()


def account(program, username):
    rows = program.sql("SELECT id, username, display_name, email, role, password_hash FROM user WHERE username = ?",
                       username)
    return rows[0] if rows else None


def test_an_account_is_created_edited_and_renamed(program, admin):
    answer = admin.post("/admin/users/save", data={"user_id": "", "username": "carla", "display_name": "Carla K.",
                                                  "email": "carla@praxis.example", "role": "Techniker",
                                                  "password": "carla-1"})
    assert answer.headers["Location"] == "/admin/users"
    assert admin.flashes("/admin/users") == [("success", "Benutzerdaten gespeichert.")]
    user_id = account(program, "carla")[0]
    assert admin.get(f"/admin/users/get/{user_id}").json() == {
        "id": user_id, "username": "carla", "display_name": "Carla K.", "email": "carla@praxis.example",
        "role": "Techniker", "api_key": None}
    program.login("carla", "carla-1")

    old_hash = account(program, "carla")[5]
    admin.post("/admin/users/save", data={"user_id": user_id, "username": "carla.k", "role": "Chefin", "password": ""})
    assert account(program, "carla.k")[1:6] == ("carla.k", None, None, "Chefin", old_hash)
    page = admin.get("/admin/users").text
    assert 'class="role-badge chefin"' in page and "carla.k" in page


@pytest.mark.parametrize("form, message", [
    ({"user_id": "", "username": "admin", "password": "x-123"}, "Benutzername existiert bereits!"),
    ({"user_id": "{doris}", "username": "admin", "role": "Benutzer"}, "Benutzername existiert bereits!"),
    ({"user_id": "", "password": "x-123"}, "Der Benutzername fehlt."),
    ({"user_id": "{doris}", "username": "doris"}, "Die Rolle fehlt."),
    ({"user_id": "", "username": "ohne-passwort", "password": ""}, "INITIAL_USER_PASSWORD"),
])
def test_a_save_that_breaks_a_rule_stores_nothing(program, admin, form, message):
    if account(program, "doris") is None:
        program.add_user("doris", role="Techniker")
    before = program.sql("SELECT * FROM user ORDER BY id")
    form = {name: value.format(doris=account(program, "doris")[0]) for name, value in form.items()}
    assert admin.post("/admin/users/save", data=form).headers["Location"] == "/admin/users"
    [(category, text)] = admin.flashes("/admin/users")
    assert category == "error" and message in text
    assert program.sql("SELECT * FROM user ORDER BY id") == before


@pytest.mark.parametrize("when", ["at the start", "after the start"])
def test_a_new_account_without_a_password_gets_the_initial_one(make_program, when):
    stored = {"INITIAL_USER_PASSWORD": "start-1234"}
    program = make_program(stored_secrets=stored if when == "at the start" else {})
    admin = program.login()
    if when == "after the start":
        program.secrets_file.write_text(json.dumps({**json.loads(program.secrets_file.read_text()), **stored}))
    admin.post("/admin/users/save", data={"user_id": "", "username": "emil", "password": ""})
    assert account(program, "emil")[4] == "Benutzer"
    program.login("emil", "start-1234")


def test_deleting_refuses_the_system_administrator_and_links_from_other_sites(program, admin):
    victim = program.add_user("fritz")
    assert admin.get("/admin/users/delete/1").headers["Location"] == "/admin/users"
    assert admin.flashes("/admin/users") == [("error", "Der System-Administrator kann nicht gelöscht werden.")]
    assert admin.get(f"/admin/users/delete/{victim}", headers={"Sec-Fetch-Site": "cross-site"}).status_code == 403
    assert account(program, "fritz") is not None

    assert admin.get(f"/admin/users/delete/{victim}", headers={"Sec-Fetch-Site": "same-origin"}).status_code == 302
    assert admin.flashes("/admin/users") == [("success", "Benutzer fritz gelöscht.")]
    assert account(program, "fritz") is None
    assert admin.get(f"/admin/users/delete/{victim}").status_code == 404
    assert admin.get("/admin/users/get/999").status_code == 404


def test_a_new_api_key_opens_the_api_and_the_old_one_no_longer_does(program, admin):
    user_id = program.add_user("praxisprogramm")
    first = admin.post(f"/admin/generate_api_key/{user_id}").json()["new_key"]
    second = admin.post(f"/admin/generate_api_key/{user_id}").json()["new_key"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", second) and first != second
    assert admin.get(f"/admin/users/get/{user_id}").json()["api_key"] == second

    api = program.client()
    assert api.get("/status", headers={"X-API-KEY": second}).json()["status"] == "online"
    assert api.get("/status", headers={"X-API-KEY": first}).status_code == 401
    assert admin.post("/admin/generate_api_key/999").status_code == 404
