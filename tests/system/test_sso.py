"""A practice-management system hands a patient to a browser with a one-shot link."""

import json
from concurrent.futures import ThreadPoolExecutor
from datetime import date
from urllib.parse import urlsplit

import pytest

from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.archives import add_tiff_and_dicom, unbound

ERIKA = Person("Sommer", "Erika", date(1975, 4, 3), "K-77")
OTTO = Person("Winter", "Otto", date(1960, 1, 2), "K-78")
# The recording of each that a handoff may ask to open first.
ERIKAS_IMAGE = "orvanis::P_1\\b.dcm"
OTTOS_IMAGE = "orvanis::P_2\\b.dcm"


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    for person in (ERIKA, OTTO):
        add_tiff_and_dicom(archive, archive.add_patient(person), person)
    archive.database.close()
    return archive


def hand_over(program, api, image=ERIKAS_IMAGE, **patient):
    answer = api.post("/api/create_sso_session", json={"PATIENT": patient, "viewer": {"image_ref": image}})
    assert answer.status_code == 200, answer.text
    return answer.json()


@pytest.mark.parametrize("patient", [
    {"LASTNAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": "03.04.1975"},
    {"NAME": "Sommer", "VORNAME": "Erika", "GEBURTSDAT": "19750403"},
    {"LASTNAME": "", "NAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": 19750403},
])
def test_the_link_logs_in_once_with_the_patient_selected(program, patient):
    api = program.api_client()
    handoff = hand_over(program, api, **patient)
    assert urlsplit(handoff["sso_login_url"]).path == "/sso/login/" + handoff["sso_token"]
    assert len(handoff["sso_token"]) == 43

    browser = program.client()
    first = browser.get(handoff["sso_login_url"])
    assert first.headers["Location"] == "/untersuchung/"
    page = browser.get("/untersuchung/")
    assert page.status_code == 200 and "Sommer, Erika" in page.text
    # The page is given the image as the patient's recordings name it, which it opens as that recording.
    recordings = browser.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    requested, = [record["orig"] for record in recordings if unbound(record["orig"]) == ERIKAS_IMAGE]
    assert f"window.activeImagePathFromServer = {json.dumps(requested)}" in page.text

    again = program.client().get(handoff["sso_login_url"])
    assert again.headers["Location"] == "/"
    assert urlsplit(program.client().get("/", follow=True).url).path == "/login"


@pytest.mark.parametrize("body, status, error", [
    ({}, 400, "missing_data"),
    ({"viewer": {}}, 400, "missing_data"),
    ({"PATIENT": []}, 400, "missing_data"),
    ({"PATIENT": {}}, 404, "patient_not_found"),
    ({"PATIENT": {"LASTNAME": "Niemand"}}, 404, "patient_not_found"),
])
def test_a_handoff_without_a_known_patient_is_refused(program, body, status, error):
    answer = program.api_client().post("/api/create_sso_session", json=body)
    assert (answer.status_code, answer.json()["error"]) == (status, error)


def test_of_two_browsers_that_race_with_one_link_only_one_gets_in(program):
    api = program.api_client()
    for _ in range(5):
        handoff = hand_over(program, api, LASTNAME="Sommer", FIRSTNAME="Erika")
        browsers = [program.client() for _ in range(4)]
        with ThreadPoolExecutor(4) as pool:
            answers = list(pool.map(lambda browser: browser.get(handoff["sso_login_url"]), browsers))
        assert sorted(answer.headers["Location"] for answer in answers) == ["/", "/", "/", "/untersuchung/"]


def test_the_handoff_replaces_an_earlier_remembered_login(program):
    program.add_user("vorher", password="vorher-geheim")
    browser = program.login("vorher", "vorher-geheim", remember="on")
    assert "remember_token" in browser.cookies

    api = program.api_client()
    handoff = hand_over(program, api, LASTNAME="Sommer", FIRSTNAME="Erika")
    answer = browser.get(handoff["sso_login_url"])
    assert answer.headers["Location"] == "/untersuchung/"
    assert "remember_token" not in browser.cookies
    # Without the session cookie, nothing may bring the earlier user back.
    browser.cookies.pop("session", None)
    assert urlsplit(browser.get("/", follow=True).url).path == "/login"


def test_a_deleted_owner_logs_nobody_in(program):
    api = program.api_client()
    handoff = hand_over(program, api, LASTNAME="Sommer", FIRSTNAME="Erika")
    program.sql("DELETE FROM user WHERE api_key = ?", api.headers["X-API-KEY"])
    assert program.client().get(handoff["sso_login_url"]).headers["Location"] == "/"


def test_an_image_that_is_not_the_patients_own_is_dropped_from_the_handoff(program):
    handoff = hand_over(program, program.api_client(), image=OTTOS_IMAGE, LASTNAME="Sommer", FIRSTNAME="Erika")
    browser = program.client()
    assert browser.get(handoff["sso_login_url"]).headers["Location"] == "/untersuchung/"
    page = browser.get("/untersuchung/").text
    assert "Sommer, Erika" in page and "P_2" not in page
    assert "window.activeImagePathFromServer = \"\"" in page
    assert f"SSO: Bild {OTTOS_IMAGE} ist keine Aufnahme des Patienten" in program.log


def test_a_login_in_a_used_browser_starts_without_the_patient_of_the_user_before(program):
    program.add_user("vorgaenger", password="vorgaenger-geheim")
    program.add_user("nachfolger", password="nachfolger-geheim")
    browser = program.login("vorgaenger", "vorgaenger-geheim")
    browser.open_patient(browser.search("Winter")[0])
    assert "Winter, Otto" in browser.get("/untersuchung/").text

    # The next user logs in at the same workstation, without the one before having logged out.
    assert browser.post("/login", data={"username": "nachfolger", "password": "nachfolger-geheim"}).status_code == 302
    assert browser.get("/untersuchung/").headers["Location"] == "/patient/"
    assert "Winter" not in browser.get("/").text
    assert browser.get("/patient/api/get_active_patient_images").json() == {"aufnahmen": []}

    # A handoff in that browser selects its own patient, with nothing of Otto's.
    browser.open_patient(browser.search("Winter")[0])
    handoff = hand_over(program, program.api_client(), image=None, LASTNAME="Sommer", FIRSTNAME="Erika")
    assert browser.get(handoff["sso_login_url"]).headers["Location"] == "/untersuchung/"
    page = browser.get("/untersuchung/").text
    assert "Sommer, Erika" in page and "Winter" not in page
    assert [unbound(record["orig"]).split("\\")[0] for record in
            browser.get("/patient/api/get_active_patient_images").json()["aufnahmen"]] == ["orvanis::P_1"] * 2


@pytest.mark.parametrize("host, trusted", [("127.0.0.1:{port}", True), ("localhost:{port}", True),
                                           ("boese.example:{port}", False), ("boese.example", False)])
def test_the_login_link_leads_only_to_this_machine(program, host, trusted):
    api = program.api_client()
    answer = api.post("/api/create_sso_session", headers={"Host": host.format(port=program.port)},
                      json={"PATIENT": {"LASTNAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": "03.04.1975"}})
    link = urlsplit(answer.json()["sso_login_url"])
    if trusted:
        assert link.netloc == host.format(port=program.port)
    else:
        assert "boese" not in link.netloc and link.netloc.endswith(f":{program.port}")


def test_hand_offs_whose_browsers_never_come_back_push_out_no_workstation_of_the_account(program):
    api = program.api_client()
    [(account,)] = program.sql("SELECT username FROM user WHERE api_key = ?", api.headers["X-API-KEY"])
    reception = program.login(account, "geheim")
    for _ in range(2 * 64):
        handoff = hand_over(program, api, LASTNAME="Sommer", FIRSTNAME="Erika", BIRTHDAY="03.04.1975")
        # The practice software's window takes the link and shows the patient, and is closed.
        window = program.client()
        assert window.get(handoff["sso_login_url"]).status_code == 302
        assert window.get("/untersuchung/").status_code == 200
    assert reception.get("/").status_code == 200
    assert window.get("/untersuchung/").status_code == 200


def test_a_browser_that_takes_hand_off_after_hand_off_keeps_its_login_beside_those_that_never_come_back(program):
    api = program.api_client()
    erika = {"LASTNAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": "03.04.1975"}
    # The practice software opens each of its patients in the same browser, which so holds a login of the account.
    treatment_room = program.client()
    for _ in range(2):
        assert treatment_room.get(hand_over(program, api, **erika)["sso_login_url"]).status_code == 302
    for _ in range(64):
        assert program.client().get(hand_over(program, api, **erika)["sso_login_url"]).status_code == 302
    assert treatment_room.get("/untersuchung/").status_code == 200


@pytest.mark.parametrize("taken_by, answered", [("the same account", 200), ("another account", 302)])
@pytest.mark.parametrize("first_login", ["password", "hand-off"])
def test_a_request_sent_under_the_cookie_before_a_hand_off_keeps_its_login_unless_the_account_changed(
        program, first_login, taken_by, answered):
    erika = {"LASTNAME": "Sommer", "FIRSTNAME": "Erika", "BIRTHDAY": "03.04.1975"}
    api = program.api_client()
    [(account,)] = program.sql("SELECT username FROM user WHERE api_key = ?", api.headers["X-API-KEY"])
    if first_login == "password":
        browser = program.login(account, "geheim")
    else:
        browser = program.client()
        assert browser.get(hand_over(program, api, **erika)["sso_login_url"]).status_code == 302
    # A page of the browser asks for its images while the practice software hands the browser the next patient: the
    # request leaves with the cookie that the hand-off's answer replaces.
    in_flight = program.client()
    in_flight.cookies.update(browser.cookies)
    handing_over = api if taken_by == "the same account" else program.api_client()
    assert browser.get(hand_over(program, handing_over, **erika)["sso_login_url"]).status_code == 302
    late = in_flight.get("/patient/api/get_active_patient_images", headers={"X-Requested-With": "XMLHttpRequest"})
    assert late.status_code == answered
    if answered == 302:
        assert urlsplit(late.headers["Location"]).path == "/login"
    assert browser.get("/untersuchung/").status_code == 200
