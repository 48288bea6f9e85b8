"""Every route, asked by each kind of client: only its guard decides who gets through."""

from urllib.parse import quote, urlsplit

import pytest

from samples.people import Person
from tests.support.archives import orvanis_archive
from tests.support.program import ADMIN_PASSWORD

NONE, LOGIN, PATIENT, ADMIN, USER_ADMIN, API_KEY = "none", "login", "login, patient", "admin", "login, admin", "key"

ROUTES = [
    ("GET", "/sw.js", NONE),
    ("GET", "/api/get_findings?path=x", PATIENT),
    ("GET", "/ca.crt", NONE),
    ("GET", "/status", API_KEY),
    ("GET", "/offline.html", NONE),
    ("GET", "/data-sources/icon/orvanis", NONE),
    ("GET", "/about/licenses", NONE),
    ("GET", "/api/info-settings", LOGIN),
    ("POST", "/api/info-settings", LOGIN),
    ("GET", "/", LOGIN),
    ("GET", "/activate_recent_patient/a:1", LOGIN),
    ("GET", "/login", NONE),
    ("POST", "/login", NONE),
    ("GET", "/logout", NONE),
    ("GET", "/forgot-password", NONE),
    ("POST", "/forgot-password", NONE),
    ("GET", "/reset-password/token", NONE),
    ("POST", "/api/create_sso_session", API_KEY),
    ("GET", "/sso/login/token", NONE),
    ("POST", "/api/change_password", LOGIN),
    ("GET", "/patient/", LOGIN),
    ("GET", "/patient/api/details/a:1", LOGIN),
    ("GET", "/patient/api/thumbnail?path=x", LOGIN),
    ("GET", "/patient/api/viewer_capabilities?path=x", LOGIN),
    ("GET", "/patient/api/get_dicom_raw?path=x", LOGIN),
    ("GET", "/patient/recent/open/a:1", LOGIN),
    ("POST", "/patient/api/set_active_patient", LOGIN),
    ("POST", "/patient/api/logout_patient", LOGIN),
    ("GET", "/patient/api/get_active_patient_images", LOGIN),
    ("GET", "/patient/api/get_dicom_metadata?path=x", LOGIN),
    ("GET", "/patient/api/volume/metadata?path=x", LOGIN),
    ("GET", "/patient/api/volume/cache/status", LOGIN),
    ("POST", "/patient/api/volume/cache/clear", LOGIN),
    ("POST", "/patient/api/volume/prepare", LOGIN),
    ("GET", "/patient/api/volume/prepare/status/job", LOGIN),
    ("GET", "/patient/api/volume/slice?path=x", LOGIN),
    ("POST", "/patient/api/volume/panorama", LOGIN),
    ("POST", "/patient/api/volume/reformat", LOGIN),
    ("GET", "/patient/api/volume/debug?path=x", LOGIN),
    ("GET", "/patient/galerie", PATIENT),
    ("GET", "/untersuchung/", PATIENT),
    ("GET", "/aufnahme/", PATIENT),
    ("GET", "/aufnahme/api/write_targets", PATIENT),
    ("POST", "/aufnahme/api/upload", PATIENT),
    ("GET", "/ausgabe/", PATIENT),
    ("POST", "/ausgabe/api/generate-password", PATIENT),
    ("POST", "/ausgabe/api/export-zip", PATIENT),
    ("POST", "/ausgabe/api/send-mail", PATIENT),
    ("GET", "/admin/users", USER_ADMIN),
    ("GET", "/admin/users/delete/5", ADMIN),
    ("POST", "/admin/users/save", ADMIN),
    ("GET", "/admin/users/get/5", ADMIN),
    ("GET", "/admin/settings", ADMIN),
    ("POST", "/admin/settings/save", ADMIN),
    ("GET", "/admin/api/browse", ADMIN),
    ("GET", "/admin/api/generate_secret", ADMIN),
    ("POST", "/admin/api/data_sources/save", ADMIN),
    ("POST", "/admin/api/data_sources/test/orvanis", ADMIN),
    ("POST", "/admin/api/data_sources/validate/orvanis", ADMIN),
    ("POST", "/admin/generate_api_key/5", ADMIN),
    ("POST", "/admin/api/mail/test", ADMIN),
    ("POST", "/vdds/api/media/images", API_KEY),
    ("GET", "/vdds/api/sources", API_KEY),
    ("POST", "/vdds/api/find_patient", API_KEY),
    ("GET", "/vdds/api/media/thumbnail?path=x", API_KEY),
    ("GET", "/vdds/api/media/image?path=x", API_KEY),
    ("POST", "/vdds/api/media/thumbnails", API_KEY),
]

# How each guard turns a client away.
LOGIN_PAGE_WITH_NEXT = "login page, next"
LOGIN_PAGE = "login page"
PATIENT_LIST = "patient list"
START_PAGE = "start page"
NO_KEY = "401 no key"
REFUSALS = {
    NONE: {LOGIN_PAGE_WITH_NEXT, NO_KEY},
    LOGIN: {LOGIN_PAGE_WITH_NEXT},
    PATIENT: {LOGIN_PAGE_WITH_NEXT, PATIENT_LIST},
    ADMIN: {LOGIN_PAGE, START_PAGE},
    USER_ADMIN: {LOGIN_PAGE_WITH_NEXT, START_PAGE},
    API_KEY: {NO_KEY},
}
# Requests after which a client would no longer be what its name says. A login, even one that fails, releases the
# selected patient.
CHANGES_THE_CLIENT = {"/logout", "/patient/api/set_active_patient", "/patient/api/logout_patient", "/patient/recent/open/a:1",
                      "/activate_recent_patient/a:1", "/login", "/sso/login/token"}


def refusal(guard, client):
    """How the guard answers the client, or None when it lets it through."""
    logged_in = client in ("user", "user with patient", "admin")
    if guard == API_KEY:
        return None if client == "api key" else NO_KEY
    if guard in (LOGIN, PATIENT, USER_ADMIN) and not logged_in:
        return LOGIN_PAGE_WITH_NEXT
    if guard == ADMIN and not logged_in:
        return LOGIN_PAGE
    if guard in (ADMIN, USER_ADMIN) and client != "admin":
        return START_PAGE
    if guard == PATIENT and client in ("user", "admin"):
        return PATIENT_LIST
    return None


def outcome(answer, path):
    location = urlsplit(answer.headers.get("Location", ""))
    if answer.status_code == 401:
        assert answer.json() == {"error": "unauthorized",
                                 "message": "API-Key fehlt. Bitte nutzen Sie den X-API-KEY Header."}
        return NO_KEY
    if answer.status_code != 302:
        return answer.status_code
    if location.path == "/login" and location.query:
        assert location.query == "next=" + quote(path, safe="")
        return LOGIN_PAGE_WITH_NEXT
    return {"/login": LOGIN_PAGE, "/": START_PAGE, "/patient/": PATIENT_LIST}.get(location.path, location.path)


@pytest.fixture(scope="module")
def clients(make_shared_program, tmp_path_factory):
    archive = orvanis_archive(tmp_path_factory.mktemp("archive"), Person("Meier", "Max"))
    program = make_shared_program(DATA_SOURCES={"orvanis": archive.settings()})
    program.add_user("benutzer")
    user = program.login("benutzer", "geheim")
    user_with_patient = program.login("benutzer", "geheim")
    selected = user_with_patient.post("/patient/api/set_active_patient", json=user_with_patient.search("Meier")[0])
    assert selected.json() == {"status": "success"}
    return {"anonymous": program.client(), "user": user, "user with patient": user_with_patient,
            "admin": program.login(), "api key": program.api_client()}


@pytest.mark.parametrize("method, path, guard", ROUTES, ids=[f"{m} {p}" for m, p, _ in ROUTES])
def test_only_the_guard_decides_who_reaches_a_route(clients, method, path, guard):
    for kind, client in clients.items():
        expected = refusal(guard, kind)
        if expected is None and kind != "anonymous" and urlsplit(path).path in CHANGES_THE_CLIENT:
            continue
        answer = client.request(method, path, json={} if method == "POST" else None)
        # No other site may show any of them in a frame.
        assert answer.headers["X-Frame-Options"] == "SAMEORIGIN"
        assert "frame-ancestors 'self'" in answer.headers["Content-Security-Policy"]
        seen = outcome(answer, path)
        if expected:
            assert seen == expected, kind
        else:
            assert seen not in REFUSALS[guard], kind


def test_a_refused_role_is_told_why(clients):
    user = clients["user"]
    assert user.get("/admin/settings").headers["Location"] == "/"
    assert "Unzureichende Berechtigungen." in user.get("/").text


# What the practice software sends or opens; it comes from no page of this server.
OPEN_TO_OTHER_SITES = {"/api/create_sso_session", "/sso/login/token", "/status"}
# Links that change something, which no page of another site may follow for the user.
GETS_THAT_CHANGE = {"/admin/users/delete/5", "/patient/recent/open/a:1", "/activate_recent_patient/a:1", "/logout"}
EVIL = "https://evil.example"


def is_open_to_other_sites(path, guard):
    return guard == API_KEY or urlsplit(path).path in OPEN_TO_OTHER_SITES


@pytest.mark.parametrize("method, path, guard", ROUTES, ids=[f"{m} {p}" for m, p, _ in ROUTES])
def test_no_other_site_changes_anything_with_the_users_cookie(clients, method, path, guard):
    changes = method != "GET" or urlsplit(path).path in GETS_THAT_CHANGE
    if method == "GET":
        foreign = [{"Sec-Fetch-Site": "cross-site"}, {"Referer": EVIL + "/seite"}, {"Origin": EVIL}, {"Origin": "null"}]
    else:
        foreign = [{"Origin": EVIL}, {"Origin": "null"}, {"Referer": EVIL + "/seite"},
                   {"Origin": clients["admin"].program.url.replace("127.0.0.1", "127.0.0.2")}]
    for headers in foreign:
        if not changes and urlsplit(path).path in CHANGES_THE_CLIENT:
            continue
        answer = clients["admin"].request(method, path, headers=headers, json={} if method == "POST" else None)
        if changes and not is_open_to_other_sites(path, guard):
            assert answer.status_code == 403, headers
        else:
            assert answer.status_code != 403, headers


@pytest.mark.parametrize("headers, status", [
    ({"Origin": EVIL}, 403),
    ({"Origin": "null"}, 403),
    ({"Referer": EVIL + "/seite"}, 403),
    ({"Sec-Fetch-Site": "cross-site", "Origin": EVIL}, 403),
    ({}, 302),
])
def test_another_sites_login_form_is_refused_without_cookies_too(clients, headers, status):
    anonymous = clients["admin"].program.client()
    answer = anonymous.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD}, headers=headers)
    assert answer.status_code == status
    assert ("session" in anonymous.cookies) == (status == 302)


def test_the_servers_own_pages_and_clients_without_a_browser_still_change_things(make_program):
    program = make_program()
    admin = program.login()
    form = {"username": "", "password": "geheim1", "role": "Admin"}
    assert admin.post("/admin/users/save", data={**form, "username": "eingeschleust"},
                      headers={"Origin": EVIL}).status_code == 403
    assert admin.post("/admin/users/save", data={**form, "username": "von-der-seite"},
                      headers={"Origin": program.url, "Referer": program.url + "/admin/users"}).status_code == 302
    assert admin.post("/admin/users/save", data={**form, "username": "ohne-browser"}).status_code == 302
    assert {name for (name,) in program.sql("SELECT username FROM user")} == {"admin", "von-der-seite", "ohne-browser"}
    # A delete link is refused when another site's page follows it, not when this server's page does.
    victim = program.add_user("opfer")
    assert admin.get(f"/admin/users/delete/{victim}", headers={"Referer": EVIL + "/"}).status_code == 403
    assert admin.get(f"/admin/users/delete/{victim}", headers={"Sec-Fetch-Site": "same-origin"}).status_code == 302
