"""Several workstations share one account: a logout ends the login of its own browser only, and a page whose login
has ended names no patient."""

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
