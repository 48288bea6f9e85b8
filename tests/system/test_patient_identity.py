"""Who is one person: records of several real archives merge only when they describe the same one."""

import base64
import json
import shutil
import sqlite3
import threading
from datetime import date, datetime, timedelta
from urllib.parse import quote

import pytest

from samples import dbswin, radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from samples.remote_proxy import RemoteProxy
from tests.support.archives import RADIOGRAPH, unbound
from tests.support.program import wait_until

BIRTH = date(1968, 3, 14)
MUELLER = Person("Müller", "Jürgen", BIRTH, "1001")
# The branch numbers its patients itself and gave the same number to a man born on the same day.
FREMD = Person("Fremd", "Otto", BIRTH, "1001")
NULL = Person("Null", "Nora", date(1980, 1, 1), "0")
ZERO = Person("Zero", "Zack", date(1980, 1, 1), " 0 ")
LEER = Person("Leer", "Lena", date(1990, 2, 2), "2001")
NIEMAND = Person("Niemand", "Nils", date(1991, 3, 3), "2002")
ANNA = Person("Gleich", "Anna", date(1970, 1, 1), "3003")
BERTA = Person("Gleich", "Berta", date(1971, 1, 1), "3003")
# One archive that holds two people of one number and birth date.
KUNZ = Person("Kunz", "Karl", date(1955, 5, 5), "5005")
LENZ = Person("Lenz", "Lara", date(1955, 5, 5), "5005")
# No card number: the main archive and the branch are one person by name and birth date, the branch spelling it
# as its keyboard can.
WEISS = Person("Weiß", "Sören", date(1985, 6, 6))
# Each archive lists only its most recent patients on the first page, and so many came to the DBSWIN archive and
# the branch since they saw Müller and Weiß that their records of those two are not among them.
NEWER_PATIENTS = 41


def today_id(match_key):
    """The id that the program has always given the patient of this key."""
    return "registry:" + base64.urlsafe_b64encode(match_key.encode()).decode().rstrip("=")


def add_radiograph(archive, person, columns, taken=datetime(2025, 3, 4, 10, 0)):
    """a.tif, with pixels of the person's own."""
    pixels = RADIOGRAPH + 50 * len(person.last_name + person.first_name)
    archive.add_recording(archive.add_patient(person, **columns), "a.tif", radiographs.encode(pixels, "TIFF"),
                          radiographs.preview(pixels), taken=taken)


def orvanis(folder, *patients):
    archive = OrvanisArchive(folder)
    for person, columns in patients:
        add_radiograph(archive, person, columns)
    archive.database.close()
    return archive


def branch(folder):
    """The branch's Weiß came years ago, and newer patients followed."""
    archive = OrvanisArchive(folder)
    for person in (FREMD, ZERO):
        add_radiograph(archive, person, {})
    add_radiograph(archive, Person("WEISS", "Sören", WEISS.birthday), {}, taken=datetime(2019, 5, 5, 9, 0))
    for number in range(NEWER_PATIENTS):
        archive.add_recording(archive.add_patient(Person("Neu", f"Nina{number}", date(1999, 1, 1))), "n.tif",
                              taken=datetime(2025, 2, 10, 9, 0) + timedelta(minutes=number))
    archive.database.close()
    return archive


def dbswin_archive(folder, *people, newer_patients=0):
    archive = dbswin.DbswinArchive(folder)
    for person in people:
        pnr = archive.add_patient(person)
        pixels = RADIOGRAPH + 70 * len(person.first_name)
        archive.add_recording(pnr, radiographs.encode(pixels, "TIFF"), preview=dbswin.small_jpeg(pixels),
                              taken=datetime(2025, 2, 1, 9, 0))
    archive.add_numbered_patients(7000, newer_patients, last_name="'Neu'", first_name="'Nora' || (:i - 7000)",
                                  birthday="DATE '1999-01-01'", taken="DATE '2025-02-10'", prefix="N")
    return archive


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    folder = tmp_path_factory.mktemp("archives")
    return {
        "praxis": orvanis(folder / "praxis", (MUELLER, {}), (NULL, {}), (LEER, {"Guid": ""}),
                          (NIEMAND, {"Guid": ""}), (ANNA, {}), (BERTA, {}), (KUNZ, {}), (LENZ, {}), (WEISS, {})),
        "filiale": branch(folder / "filiale"),
        "dbswin": dbswin_archive(folder / "dbswin", Person("MUELLER", "Jürgen", BIRTH, "1001"), LEER,
                                 newer_patients=NEWER_PATIENTS),
        "dbswin_filiale": dbswin_archive(folder / "dbswin_filiale", Person("Frémd", "Otto", BIRTH, "1001")),
    }


def settings_of(archives, **changes):
    """The DATA_SOURCES section, with the branch offered first for imports."""
    sources = {key: archive.settings() for key, archive in archives.items()}
    sources["filiale"]["WRITE_PRIORITY"] = 1
    for key, change in changes.items():
        sources[key] = {**sources[key], **change}
    return sources


@pytest.fixture(scope="module")
def program(make_shared_program, archives):
    return make_shared_program(DATA_SOURCES=settings_of(archives))


def only_row(client, query):
    rows = client.search(query)
    assert len(rows) == 1, [(row["nachname"], row["source_count"]) for row in rows]
    return rows[0]


def details(client, patient_id):
    answer = client.get("/patient/api/details/" + quote(patient_id))
    assert answer.status_code == 200, answer.text
    return answer.json()


def recording_sources(patient):
    return sorted(recording["source"] for recording in patient["aufnahmen"])


def people_of_number(client):
    """The rows that a search for the shared number lists, by last name."""
    rows = {row["nachname"]: row for row in client.search("1001")}
    assert sorted(rows) == ["Fremd", "Müller"]
    return rows


@pytest.mark.parametrize("name, members", [
    ("Müller", ["dbswin", "praxis"]),
    ("Fremd", ["dbswin_filiale", "filiale"]),
])
def test_records_of_one_number_and_birth_date_merge_only_under_one_name(program, name, members):
    client = program.login()
    row = people_of_number(client)[name]
    assert (row["source_count"], sorted(row["sources"])) == (len(members), members)
    assert unbound(row["id"]) != today_id("patientidbirth:1001:1968-03-14")

    shown = details(client, row["id"])
    assert (shown["nachname"], shown["id"], sorted(shown["sources"])) == (name, row["id"], members)
    assert recording_sources(shown) == members

    client.open_patient(row)
    assert f"{name}, " in client.get("/untersuchung/").text
    images = client.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]}).json()
    assert recording_sources(images) == members


@pytest.mark.parametrize("query, person", [
    ("Müller", "Müller"),
    ("MUELLER", "Müller"),
    ("Fremd", "Fremd"),
    ("Frémd", "Fremd"),
])
def test_a_row_of_a_name_search_opens_the_person_that_it_shows(program, query, person):
    client = program.login()
    row = only_row(client, query)
    assert row["id"] == people_of_number(client)[person]["id"]
    shown = details(client, row["id"])
    assert (shown["nachname"], shown["sources"]) == (person, row["sources"])


@pytest.mark.parametrize("query, name, members", [
    ("", "Müller", ["dbswin", "praxis"]),
    ("", "Weiß", ["filiale", "praxis"]),
    ("Weiß", "Weiß", ["filiale", "praxis"]),
    ("Weiß, Sören", "Weiß", ["filiale", "praxis"]),
])
def test_a_row_counts_every_record_that_opening_it_shows(program, query, name, members):
    client = program.login()
    rows = [row for row in client.search(query) if row["nachname"] == name]
    assert [(row["source_count"], sorted(row["sources"])) for row in rows] == [(len(members), members)]
    shown = details(client, rows[0]["id"])
    assert (shown["nachname"], shown["sources"], recording_sources(shown)) == (name, rows[0]["sources"], members)


def test_two_people_of_one_number_in_one_archive_are_two_patients(program):
    client = program.login()
    rows = client.search("5005")
    assert sorted((row["nachname"], row["source_count"]) for row in rows) == [("Kunz", 1), ("Lenz", 1)]
    for row in rows:
        shown = details(client, row["id"])
        assert (shown["nachname"], len(shown["aufnahmen"])) == (row["nachname"], 1)
        assert only_row(client, row["nachname"])["id"] == row["id"]


@pytest.mark.parametrize("query, name, members", [
    ("Null", "Null", ["praxis"]),
    ("Zero", "Zero", ["filiale"]),
])
def test_a_number_of_only_zeros_is_no_number(program, query, name, members):
    client = program.login()
    row = only_row(client, query)
    assert (row["nachname"], sorted(row["sources"])) == (name, members)
    shown = details(client, row["id"])
    assert (shown["nachname"], recording_sources(shown)) == (name, members)


def test_the_split_records_keep_apart_for_uploads_sign_on_and_the_practice_software(program):
    client = program.login()
    rows = people_of_number(client)
    mueller, fremd = rows["Müller"], rows["Fremd"]

    client.open_patient(mueller)
    targets = client.get("/aufnahme/api/write_targets").json()["targets"]
    assert [target["source"] for target in targets] == ["praxis"]
    client.open_patient(fremd)
    targets = client.get("/aufnahme/api/write_targets").json()["targets"]
    assert [(target["source"], target["default"]) for target in targets] == [("filiale", True)]

    pvs = program.api_client()
    for last_name, row in (("Fremd", fremd), ("Müller", mueller), ("Mueller", mueller)):
        handoff = pvs.post("/api/create_sso_session", json={"PATIENT": {
            "PATID": "1001", "LASTNAME": last_name, "FIRSTNAME": "", "BIRTHDAY": "14.03.1968"}})
        assert handoff.status_code == 200, handoff.text
        browser = program.client()
        assert browser.get(handoff.json()["sso_login_url"]).headers["Location"] == "/untersuchung/"
        assert f'{row["nachname"]}, ' in browser.get("/untersuchung/").text
        images = browser.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]})
        assert recording_sources(images.json()) == sorted(row["sources"]), last_name

        found = pvs.post("/vdds/api/media/images", json={"PATIENT": {"PATID": "1001", "LASTNAME": last_name}})
        assert found.json()["patient"]["id"] == row["id"]
        assert recording_sources(found.json()) == sorted(row["sources"])

    for source, row in (("praxis", mueller), ("filiale", fremd), ("dbswin_filiale", fremd)):
        found = pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": "1001"}, "lookup": {"source": source}})
        assert (found.status_code, found.json()["patient"]["id"]) == (200, row["id"]), source
        assert found.json()["patient"]["source_count"] == row["source_count"]


def test_the_log_names_the_archives_and_the_number_of_each_split_group_after_a_save(program, archives):
    admin = program.login()
    people_of_number(admin)
    logged_before = len(program.log.splitlines())
    assert admin.post("/admin/api/data_sources/save", json=settings_of(archives)).json()["success"] is True
    lines = [line for line in program.log.splitlines()[logged_before:] if "verschiedene Personen" in line]
    of_number = [line for line in lines if " 1001 " in line]
    assert len(of_number) == 1, lines
    assert all(key in of_number[0] for key in archives)
    assert not any(name in line for line in lines for name in ("Müller", "Fremd", "Jürgen", "Otto", "1968"))


def test_the_merged_patient_carries_the_guid_of_its_first_record_that_has_one(program):
    client = program.login()
    leer = only_row(client, "Leer")
    dbswin_row = next(row for row in leer["source_patients"] if row["source"] == "dbswin")
    assert leer["guid"] == dbswin_row["guid"] != ""
    assert client.post("/patient/api/set_active_patient", json=leer).json() == {"status": "success"}
    page = client.get("/untersuchung/")
    assert page.status_code == 200 and "Leer, Lena" in page.text
    images = client.get("/patient/api/get_active_patient_images", params={"patient_id": leer["id"]})
    assert recording_sources(images.json()) == ["dbswin", "praxis"]


def test_a_patient_without_any_guid_is_refused_at_selection_and_not_half_selected(program):
    client = program.login()
    client.open_patient(only_row(client, "Müller"))
    niemand = only_row(client, "Niemand")
    answer = client.post("/patient/api/set_active_patient", json=niemand)
    assert (answer.status_code, answer.json()) == (404, {"error": "Patient nicht gefunden"})
    assert client.get("/untersuchung/").headers["Location"] == "/patient/"

    assert client.get("/patient/recent/open/" + quote(niemand["id"])).headers["Location"] == "/"
    assert client.flashes("/") == [("error", "Patient konnte nicht gefunden werden.")]

    handoff = program.api_client().post("/api/create_sso_session", json={"PATIENT": {
        "PATID": "2002", "LASTNAME": "Niemand", "FIRSTNAME": "Nils"}})
    assert (handoff.status_code, handoff.json()["error"]) == (404, "patient_not_found")


@pytest.mark.parametrize("patid, source, nachname", [
    ("3003", "praxis", None),
    ("1001", "praxis", "Müller"),
    ("1001", "dbswin", "Müller"),
])
def test_a_lookup_answers_only_a_number_that_one_patient_of_the_archive_carries(program, patid, source, nachname):
    answer = program.api_client().post("/vdds/api/find_patient", json={
        "PATIENT": {"PATID": patid}, "lookup": {"source": source}})
    if nachname is None:
        assert (answer.status_code, answer.json()["error"]) == (404, "patient_not_found")
    else:
        assert (answer.status_code, answer.json()["patient"]["nachname"]) == (200, nachname)


def test_no_archive_answers_for_another_while_that_one_is_away(make_program, tmp_path):
    orvanis_archives = {key: orvanis(tmp_path / key, (person, {})) for key, person in (("praxis", MUELLER),
                                                                                       ("filiale", FREMD))}
    dbswin_archives = {key: dbswin_archive(tmp_path / key, person) for key, person in (("dbswin", MUELLER),
                                                                                       ("dbswin_filiale", FREMD))}
    archives = {**orvanis_archives, **dbswin_archives}
    program = make_program(DATA_SOURCES=settings_of(archives))
    client, pvs, admin = program.login(), program.api_client(), program.login()
    orvanis_bare, dbswin_bare = r"P_1\a.tif", r"DBSWIN::XTF::XrayImg\00000001.XTF"

    def statuses():
        return (client.get("/patient/api/get_dicom_raw", params={"path": orvanis_bare}).status_code,
                pvs.get("/vdds/api/media/image", params={"path": dbswin_bare}).status_code)

    assert client.get("/patient/api/get_dicom_raw", params={"path": "filiale::" + orvanis_bare}).status_code == 200
    assert pvs.get("/vdds/api/media/image", params={"path": "dbswin::" + dbswin_bare}).status_code == 200
    assert statuses() == (404, 500)
    people = people_of_number(client)

    # Each save reloads every archive, so the readers ask while one claimant or the other is starting again.
    stop = threading.Event()
    answered = []

    def read():
        while not stop.is_set():
            answered.append(statuses())

    readers = [threading.Thread(target=read) for _ in range(4)]
    for reader in readers:
        reader.start()
    try:
        for round in range(12):
            saved = admin.post("/admin/api/data_sources/save",
                               json=settings_of(archives, dbswin_filiale={"LABEL": f"Filiale {round}"}))
            assert saved.json()["success"] is True
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert answered and set(answered) == {(404, 500)}

    away = settings_of(archives, praxis={"DATABASE": {**archives["praxis"].settings()["DATABASE"], "DRIVER": "Kein"}},
                       dbswin={"DBSDATA_PATH": str(tmp_path / "fehlt")})
    assert admin.post("/admin/api/data_sources/save", json=away).json()["success"] is True
    status = {source["key"]: source["available"] for source in pvs.get("/vdds/api/sources").json()["sources"]}
    assert status == {"praxis": False, "filiale": True, "dbswin": False, "dbswin_filiale": True}
    assert statuses() == (404, 500)
    assert pvs.get("/vdds/api/media/thumbnail", params={"path": dbswin_bare.replace(".XTF", ".jpg")}).status_code != 200

    # Müller's records are all in the archives that are away; his id does not open the other man meanwhile. The save
    # changed which data those archives read, so what was handed out for them is refused.
    assert client.get("/patient/api/details/" + quote(people["Müller"]["id"])).status_code == 409
    assert [row["id"] for row in client.search("1001")] == [people["Fremd"]["id"]]
    assert details(client, people["Fremd"]["id"])["nachname"] == "Fremd"


def test_the_split_line_goes_once_the_archive_is_corrected(make_program, tmp_path):
    archives = {"praxis": orvanis(tmp_path / "praxis", (MUELLER, {})),
                "filiale": orvanis(tmp_path / "filiale", (FREMD, {}))}
    program = make_program(DATA_SOURCES=settings_of(archives))
    admin = program.login()
    mueller = people_of_number(admin)["Müller"]

    def lines_after_a_save():
        logged_before = len(program.log.splitlines())
        assert admin.post("/admin/api/data_sources/save", json=settings_of(archives)).json()["success"] is True
        return [line for line in program.log.splitlines()[logged_before:] if "verschiedene Personen" in line]

    assert len(lines_after_a_save()) == 1
    with sqlite3.connect(archives["filiale"].database_file) as database:
        database.execute('UPDATE "Patient" SET "CardId" = ?', ("1002",))
    assert recording_sources(details(admin, mueller["id"])) == ["praxis"]
    # A details view that the search had queued in the background, and that read the archive before it was
    # corrected, may still note the split once more; the next view of the corrected archive ends it again.
    wait_until(lambda: recording_sources(details(admin, mueller["id"])) == ["praxis"] and lines_after_a_save() == [],
               "the split line to go after a save", timeout=30)
    assert [row["nachname"] for row in admin.search("1001")] == ["Müller"]


ANNA_TWIN = Person("Müller", "Anna", date(2010, 5, 5), "1001")
# The branch numbers its patients itself and gave her brother the same number.
BEN_TWIN = Person("Müller", "Ben", date(2010, 5, 5), "1001")


def twin_archives(kind, folder):
    if kind == "orvanis":
        return {"praxis": orvanis(folder / "praxis", (ANNA_TWIN, {})),
                "filiale": orvanis(folder / "filiale", (BEN_TWIN, {}))}
    return {"praxis": dbswin_archive(folder / "praxis", ANNA_TWIN), "filiale": dbswin_archive(folder / "filiale", BEN_TWIN)}


@pytest.mark.parametrize("kind", ["orvanis", "dbswin"])
def test_twins_of_one_number_and_birth_date_are_two_patients_for_the_team_and_the_practice_software(
        make_program, tmp_path, kind):
    archives = twin_archives(kind, tmp_path)
    program = make_program(DATA_SOURCES={key: archive.settings() for key, archive in archives.items()})
    client, pvs = program.login(), program.api_client()
    rows = {row["vorname"]: row for row in client.search("Müller")}
    assert sorted(rows) == ["Anna", "Ben"]

    for name, other, source in (("Anna", "Ben", "praxis"), ("Ben", "Anna", "filiale")):
        row = rows[name]
        assert (row["source_count"], list(row["sources"])) == (1, [source])
        assert only_row(client, name)["id"] == row["id"]
        shown = details(client, row["id"])
        assert (shown["vorname"], recording_sources(shown)) == (name, [source])

        person = {"PATID": "1001", "LASTNAME": "Müller", "FIRSTNAME": name, "BIRTHDAY": "20100505"}
        handoff = pvs.post("/api/create_sso_session", json={"PATIENT": person})
        assert handoff.status_code == 200, handoff.text
        browser = program.client()
        assert browser.get(handoff.json()["sso_login_url"]).headers["Location"] == "/untersuchung/"
        page = browser.get("/untersuchung/").text
        assert f"Müller, {name}" in page and f"Müller, {other}" not in page
        images = browser.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]})
        assert recording_sources(images.json()) == [source]

        found = pvs.post("/vdds/api/media/images", json={"PATIENT": person}).json()
        assert (found["patient"]["id"], recording_sources(found)) == (row["id"], [source])
        found = pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": "1001"}, "lookup": {"source": source}})
        patient = found.json()["patient"]
        assert (patient["id"], patient["vorname"], patient["source_count"]) == (row["id"], name, 1)

    # Without a first name the practice software could mean either child.
    nameless = {"PATID": "1001", "LASTNAME": "Müller", "BIRTHDAY": "20100505"}
    assert pvs.post("/api/create_sso_session", json={"PATIENT": nameless}).status_code == 404
    assert pvs.post("/vdds/api/media/images", json={"PATIENT": nameless}).status_code == 404


SEARCH_AGAIN = "Bitte den Patienten neu suchen."


def restart_without_cache(program, order):
    program.stop()
    shutil.rmtree(program.data / "cache")
    config = json.loads(program.config_file.read_text())
    config["DATA_SOURCES"] = {key: config["DATA_SOURCES"][key] for key in order}
    program.config_file.write_text(json.dumps(config))
    program.start()


def test_the_earlier_id_of_a_number_and_birth_date_opens_nobody_and_each_person_keeps_an_id_of_its_own(make_program,
                                                                                                       tmp_path):
    archives = {"praxis": orvanis(tmp_path / "praxis", (MUELLER, {})),
                "filiale": orvanis(tmp_path / "filiale", (FREMD, {}))}
    program = make_program(DATA_SOURCES=settings_of(archives))
    # The branch's record is known first.
    fremd = only_row(program.login(), "Fremd")
    ids = {name: row["id"] for name, row in people_of_number(program.login()).items()}
    assert ids["Fremd"] == fremd["id"]
    plain = today_id("patientidbirth:1001:1968-03-14")
    assert plain not in ids.values()

    for order in (["praxis", "filiale"], ["filiale", "praxis"]):
        restart_without_cache(program, order)
        client, pvs = program.login(), program.api_client()
        # What a recent-list entry, an open page or the practice software kept from before.
        answer = client.get("/patient/api/details/" + quote(plain))
        assert (answer.status_code, answer.json()) == (404, {"error": SEARCH_AGAIN})
        answer = client.post("/patient/api/set_active_patient", json={"id": plain})
        assert (answer.status_code, answer.json()) == (404, {"error": SEARCH_AGAIN})
        assert client.get("/patient/recent/open/" + quote(plain)).headers["Location"] == "/"
        assert client.flashes("/") == [("error", SEARCH_AGAIN)]
        answer = pvs.post("/vdds/api/media/images", json={"patient_id": plain})
        assert (answer.status_code, answer.json()["message"], answer.json()["aufnahmen"]) == (404, SEARCH_AGAIN, [])
        for name, patient_id in ids.items():
            assert details(client, patient_id)["nachname"] == name, order
        assert {name: row["id"] for name, row in people_of_number(client).items()} == ids, order


def test_a_number_that_the_practice_software_sends_excludes_a_patient_numbered_otherwise(make_program, tmp_path):
    archives = {"praxis": orvanis(tmp_path / "praxis", (Person("Müller", "Thomas", date(1980, 1, 1), "1001"), {}))}
    pvs = make_program(DATA_SOURCES={"praxis": archives["praxis"].settings()}).api_client()
    for patid, status in (("5555", 404), ("1001", 200), ("", 200)):
        person = {"PATID": patid, "LASTNAME": "Müller", "FIRSTNAME": "Thomas", "BIRTHDAY": "19800101"}
        assert pvs.post("/api/create_sso_session", json={"PATIENT": person}).status_code == status, patid
        assert pvs.post("/vdds/api/media/images", json={"PATIENT": person}).status_code == status, patid


@pytest.mark.parametrize("in_praxis, in_filiale", [("Øberg", "Berg"), ("Łasak", "Asak"), ("Æbelø", "Bel")])
def test_last_names_that_differ_in_a_letter_without_a_plain_spelling_are_two_patients(make_program, tmp_path,
                                                                                        in_praxis, in_filiale):
    archives = {key: orvanis(tmp_path / key, (Person(name, "Ole", date(1970, 7, 7), "4004"), {}))
                for key, name in (("praxis", in_praxis), ("filiale", in_filiale))}
    client = make_program(DATA_SOURCES={key: archive.settings() for key, archive in archives.items()}).login()
    rows = client.search("4004")
    assert sorted((row["nachname"], row["source_count"]) for row in rows) == sorted([(in_praxis, 1), (in_filiale, 1)])
    for row in rows:
        assert details(client, row["id"])["nachname"] == row["nachname"]


@pytest.mark.parametrize("ben_number", ["1001", " 1001 "])
def test_a_search_that_lists_one_of_two_persons_of_a_number_in_one_archive_gives_it_an_id_of_its_own(
        make_program, tmp_path, ben_number):
    # One archive, and a fresh cache that has never seen the number of both children.
    ben = Person(BEN_TWIN.last_name, BEN_TWIN.first_name, BEN_TWIN.birthday, ben_number)
    archive = orvanis(tmp_path / "praxis", (ANNA_TWIN, {}), (ben, {}))
    client = make_program(DATA_SOURCES={"praxis": archive.settings()}).login()
    anna = only_row(client, "Anna")
    assert unbound(anna["id"]) != today_id("patientidbirth:1001:2010-05-05")
    assert details(client, anna["id"])["vorname"] == "Anna"
    assert {row["vorname"]: row["id"] for row in client.search("Müller")}["Anna"] == anna["id"]


def test_the_earlier_id_of_names_and_a_birth_date_opens_nobody(make_program, tmp_path):
    # No card numbers: the earlier id was the plain spelling of the names, which both share.
    archive = orvanis(tmp_path / "praxis", (Person("Øberg", "Ole", date(1970, 7, 7)), {}),
                      (Person("Berg", "Ole", date(1970, 7, 7)), {}))
    client = make_program(DATA_SOURCES={"praxis": archive.settings()}).login()
    plain = today_id("namebirth:berg:ole:1970-07-07")
    answer = client.get("/patient/api/details/" + quote(plain))
    assert (answer.status_code, answer.json()) == (404, {"error": SEARCH_AGAIN})
    assert sorted(row["nachname"] for row in client.search("Ole")) == ["Berg", "Øberg"]


@pytest.mark.parametrize("layout", ["one archive", "two archives"])
@pytest.mark.parametrize("last_name, first_names, persons", [
    ("Satō", ("タイキ", "ダイキ"), 2),
    ("Sharma", ("कमल", "कमला"), 2),
    ("Nguyễn", ("Hùng", "Hưng"), 2),
    ("Silva", ("José", "Jose"), 1),
])
def test_first_names_that_differ_in_a_mark_are_twins_unless_a_latin_letter_only_lacks_it(
        make_program, tmp_path, layout, last_name, first_names, persons):
    twins = [Person(last_name, name, date(2012, 4, 4), "2020") for name in first_names]
    if layout == "one archive":
        archives = {"praxis": orvanis(tmp_path / "praxis", *((twin, {}) for twin in twins))}
    else:
        archives = {key: orvanis(tmp_path / key, (twin, {})) for key, twin in zip(("praxis", "filiale"), twins)}
    program = make_program(DATA_SOURCES={key: archive.settings() for key, archive in archives.items()})
    client, pvs = program.login(), program.api_client()
    rows = client.search("2020")
    assert len(rows) == persons, [(row["vorname"], row["source_count"]) for row in rows]

    opened = set()
    for name in first_names:
        row = next(row for row in rows if row["vorname"] == name) if persons == 2 else rows[0]
        shown = details(client, row["id"])
        assert len(shown["aufnahmen"]) == 3 - persons
        if persons == 2:
            assert shown["vorname"] == name
        person = {"PATID": "2020", "LASTNAME": last_name, "FIRSTNAME": name, "BIRTHDAY": "20120404"}
        found = pvs.post("/vdds/api/media/images", json={"PATIENT": person}).json()
        assert found["patient"]["id"] == row["id"]
        assert sorted(r["orig"] for r in found["aufnahmen"]) == sorted(r["orig"] for r in shown["aufnahmen"])
        opened.update(r["orig"] for r in shown["aufnahmen"])
    assert len(opened) == 2


def test_an_id_names_its_person_when_a_twin_comes_under_the_number_and_after_the_number_is_corrected(
        make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "praxis")
    add_radiograph(archive, BEN_TWIN, {})
    program = make_program(DATA_SOURCES={"praxis": archive.settings()})
    client, pvs = program.login(), program.api_client()
    ben = only_row(client, "Ben")
    found = pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": "1001"}, "lookup": {"source": "praxis"}})
    assert found.json()["patient"]["id"] == ben["id"]
    client.open_patient(ben)
    bens_recordings = [recording["orig"] for recording in details(client, ben["id"])["aufnahmen"]]

    add_radiograph(archive, ANNA_TWIN, {})
    annas_recordings = [recording["orig"] for recording in details(client, only_row(client, "Anna")["id"])["aufnahmen"]]
    assert len(bens_recordings) == len(annas_recordings) == 1 and bens_recordings != annas_recordings
    for patient_id in (ben["id"], found.json()["patient"]["id"]):
        assert [recording["orig"] for recording in details(client, patient_id)["aufnahmen"]] == bens_recordings

    # The practice corrects Ben's card. What his page, the practice software and the recent list kept names him,
    # and opens nobody, never his sister.
    archive.database.execute('UPDATE "Patient" SET "CardId" = ? WHERE "FirstName" = ?', ("1002", "Ben"))
    assert client.get("/patient/api/details/" + quote(ben["id"])).status_code == 404
    images = client.get("/patient/api/get_active_patient_images", params={"patient_id": ben["id"]})
    assert images.json()["aufnahmen"] == []
    answer = pvs.post("/vdds/api/media/images", json={"patient_id": ben["id"]})
    assert (answer.status_code, answer.json()["aufnahmen"]) == (404, [])
    upload = client.post("/aufnahme/api/upload", files={"file": ("kamera.png", radiographs.encode(RADIOGRAPH, "PNG"),
                                                                 "image/png")},
                         data={"patient_id": ben["id"]})
    assert upload.status_code != 200 and list(archive.import_folder.rglob("*")) == []
    for route in ("export-zip", "send-mail"):
        sent = client.post("/ausgabe/api/" + route, json={
            "patient_id": ben["id"], "recipient": "praxis@example.org",
            "images": [{"original": "/patient/api/get_dicom_raw?path=" + quote(path)}
                       for path in annas_recordings]})
        assert sent.status_code != 200 and not sent.content.startswith(b"PK"), route
    assert client.get("/patient/recent/open/" + quote(ben["id"])).headers["Location"] == "/"

    # Found again under his new number, he has an id that opens him.
    again = only_row(client, "Ben")
    assert again["id"] != ben["id"]
    assert [recording["orig"] for recording in details(client, again["id"])["aufnahmen"]] == bens_recordings


@pytest.mark.parametrize("failure", ["peer answers 500", "peer lists nobody", "database gone"])
def test_an_id_opens_nobody_else_while_the_archive_that_holds_it_fails(make_program, tmp_path, failure):
    if failure == "database gone":
        praxis_archive = orvanis(tmp_path / "praxis", (ANNA_TWIN, {}))
        anna, praxis = ANNA_TWIN, praxis_archive.settings(LABEL="Praxis")
    else:
        peer = RemoteProxy(tmp_path / "peer").__enter__()
        row = peer.archive.patients[0]
        anna = Person(row["nachname"], row["vorname"], datetime.strptime(row["geburtsdatum"], "%d.%m.%Y").date(),
                      str(row["cardid"]))
        praxis = {"ENABLED": True, "TYPE": "remote_proxy", "LABEL": "Praxis", "BASE_URL": peer.url,
                  "API_KEY": peer.api_key, "TIMEOUT": 2, "PATIENT_LIST_CACHE_TTL": 0, "PATIENT_DETAILS_CACHE_TTL": 0}
    # Her brother, whom the branch gave the same number.
    ben = Person(anna.last_name, "Ben" if anna.first_name != "Ben" else "Bernd", anna.birthday, anna.card_id)
    filiale = orvanis(tmp_path / "filiale", (ben, {}))
    try:
        program = make_program(DATA_SOURCES={"praxis": praxis, "filiale": filiale.settings(LABEL="Filiale")})
        client, pvs = program.login(), program.api_client()
        rows = {row["vorname"]: row for row in client.search(anna.card_id)}
        assert sorted(rows) == sorted([anna.first_name, ben.first_name])
        anna_id = rows[anna.first_name]["id"]
        bens = {recording["orig"] for recording in details(client, rows[ben.first_name]["id"])["aufnahmen"]}
        client.open_patient(rows[anna.first_name])

        if failure == "database gone":
            praxis_archive.database_file.write_bytes(b"")
        elif failure == "peer answers 500":
            peer.mode = "fail_but_health"
        else:
            peer.archive.patients.clear()
            peer.archive.details.clear()

        plain = today_id(f"patientidbirth:{anna.card_id}:{anna.birthday:%Y-%m-%d}")
        for patient_id in (anna_id, plain):
            answer = client.get("/patient/api/details/" + quote(patient_id))
            assert answer.status_code != 200 and not bens & set(answer.text.split('"')), patient_id
            answer = pvs.post("/vdds/api/media/images", json={"patient_id": patient_id})
            assert answer.status_code != 200 and not bens & set(answer.text.split('"')), patient_id
        # Her brother is open when she is chosen: he must not stay selected in her place.
        client.open_patient(rows[ben.first_name])
        chosen = client.post("/patient/api/set_active_patient", json=rows[anna.first_name])
        assert chosen.status_code in (404, 503), chosen.text
        assert client.get("/untersuchung/").headers.get("Location") == "/patient/"
        answer = client.get("/patient/api/details/" + quote(anna_id))
        images = client.get("/patient/api/get_active_patient_images", params={"patient_id": anna_id})
        assert images.status_code != 200 or not bens & {r["orig"] for r in images.json()["aufnahmen"]}
        search = client.get("/patient/", params={"q": anna.card_id}, headers={"X-Requested-With": "XMLHttpRequest"})
        assert [row["vorname"] for row in search.json()] == [ben.first_name]
        if failure == "peer lists nobody":
            assert answer.status_code == 404
        else:
            # The archive that holds her is not empty: it did not answer, and the id waits for it.
            assert (answer.status_code, "'Praxis'" in answer.text) == (503, True), answer.text
            assert json.loads(search.headers["X-Archives-Not-Answering"]) == ["Praxis"]
    finally:
        if failure != "database gone":
            peer.__exit__(None, None, None)
