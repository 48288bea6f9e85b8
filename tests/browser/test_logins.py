"""Several workstations share one account: a logout ends the login of its own browser only, and a page whose login
has ended names no patient."""

import base64
import json
import zlib
from datetime import date, datetime

import numpy
import pytest

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person

PATIENT = Person("Özdemir", "Leyla", date(1985, 1, 30), "1004")
RADIOGRAPH = numpy.arange(64 * 40, dtype=numpy.uint16).reshape(40, 64) * 23 + 500
PHONE = {"size": (390, 844), "touch": True}


@pytest.fixture
def program(make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    patient = archive.add_patient(PATIENT)
    archive.add_recording(patient, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), radiographs.preview(RADIOGRAPH),
                          taken=datetime(2025, 3, 4, 10, 0))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    program.add_user("empfang")
    return program


def badge(browser):
    return browser.find("#global-patient-badge strong").text


def test_the_logout_of_a_phone_leaves_the_other_workstations_logged_in(program, make_browser):
    reception = make_browser(program).login("empfang", "geheim").select_patient(PATIENT.last_name)
    phone = make_browser(program, **PHONE).login("empfang", "geheim")
    reception.open("/untersuchung/")
    assert badge(reception) == f"{PATIENT.last_name}, {PATIENT.first_name}"

    phone.click("a[title=Abmelden]")
    phone.wait_for_page("/login")
    reception.click(".main-nav a", "Aufnahme")
    reception.wait_for_page("/aufnahme/")
    assert badge(reception) == f"{PATIENT.last_name}, {PATIENT.first_name}"
    phone.open("/")
    phone.wait_for_page("/login")


@pytest.mark.parametrize("device", [{}, PHONE], ids=["desktop", "phone"])
def test_a_page_whose_login_has_ended_names_no_patient(program, make_browser, device, tmp_path):
    room = make_browser(program, **device).login("empfang", "geheim").select_patient(PATIENT.last_name)
    room.open("/")
    assert badge(room) == f"{PATIENT.last_name}, {PATIENT.first_name}"
    changed = program.login("empfang", "geheim").post(
        "/api/change_password", json={"current_password": "geheim", "new_password": "neu-123"})
    assert changed.json()["success"] is True

    room.open("/")
    room.wait_for_page("/login")
    room.driver.save_screenshot(str(tmp_path / "ended.png"))
    assert not room.find_all("#global-patient-badge")
    assert PATIENT.last_name not in room.driver.page_source
    assert room.run("return window.activePatient") is None
    tabs = room.driver.find_elements("css selector", ".main-nav a.nav-tab")
    assert [tab.get_attribute("aria-disabled") for tab in tabs] == [None, "true", "true", "true", "true"]
    assert not [key for key in session_of(room) if key.startswith("active_patient")]


def session_of(browser):
    """What the session cookie holds: it is signed, not encrypted."""
    cookie = browser.driver.get_cookie("session")["value"]
    payload = cookie.split(".")[0]
    return json.loads(zlib.decompress(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))))


def test_the_practice_softwares_hand_offs_leave_the_reception_logged_in(program, make_browser):
    api = program.api_client()
    [(account,)] = program.sql("SELECT username FROM user WHERE api_key = ?", api.headers["X-API-KEY"])
    reception = make_browser(program).login(account, "geheim").select_patient(PATIENT.last_name)
    reception.open("/untersuchung/")
    identity = {"LASTNAME": PATIENT.last_name, "FIRSTNAME": PATIENT.first_name, "BIRTHDAY": "30.01.1985"}
    # Each patient that the practice software shows opens the viewer in a window of its own, which is closed again.
    for _ in range(70):
        handoff = api.post("/api/create_sso_session", json={"PATIENT": identity})
        assert handoff.status_code == 200, handoff.text
        window = program.client()
        assert window.get(handoff.json()["sso_login_url"]).status_code == 302
        assert window.get("/untersuchung/").status_code == 200
    reception.click(".main-nav a", "Aufnahme")
    reception.wait_for_page("/aufnahme/")
    assert badge(reception) == f"{PATIENT.last_name}, {PATIENT.first_name}"
