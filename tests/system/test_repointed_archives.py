"""What a browser or practice software holds from before a save that re-points an archive opens nothing afterwards."""
import io
import shutil
from datetime import date, datetime
from urllib.parse import quote, urlsplit

import numpy
import pytest
from PIL import Image

from samples import dbswin, radiographs
from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import Person
from tests.support import volumes
from tests.support.archives import read_while_repointing
from tests.support.program import wait_until

MUSTER = Person("Muster", "Max", date(1970, 1, 2), "K-7")
FREMD = Person("Fremd", "Otto", date(1950, 7, 8), "K-91")
VOLUME_PREFIX = "/patient/api/volume"
CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


def archive_of(folder, person, seed, taken):
    """Patient 1 with a radiograph, its preview and a volume, under the same references in every archive."""
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(person)
    pixels = numpy.random.default_rng(seed).integers(0, 4095, (40, 60), dtype=numpy.uint16)
    archive.add_recording(patient, "a.tif", radiographs.encode(pixels, "TIFF"), radiographs.preview(pixels),
                          taken=taken)
    volume = folder / "volume.dcm"
    volumes.write_volume(volume, volumes.volume_array(frames=6, rows=20, cols=24, seed=seed),
                         volumes.ExplicitVRLittleEndian)
    archive.add_recording(patient, "ct.dcm", volume.read_bytes(), kind=VOLUME, taken=taken)
    archive.database.close()
    return archive


@pytest.fixture
def practice(make_program, tmp_path):
    """Max Muster's archive under the key "orv", and Otto Fremd's, to which a save re-points it."""
    first = archive_of(tmp_path / "first", MUSTER, 1, datetime(2025, 3, 4, 10, 0))
    second = archive_of(tmp_path / "second", FREMD, 2, datetime(2024, 1, 2, 8, 30))
    program = make_program(DATA_SOURCES={"orv": first.settings()})
    return program, first, second


def png():
    buffer = io.BytesIO()
    Image.new("RGB", (32, 24), "red").save(buffer, "PNG")
    return buffer.getvalue()


class Held:
    """What a browser with the examination page of `person` (by default Max Muster in "orv"), and practice software
    that found him, hold. `without` names requests that the archive cannot answer at all."""

    def __init__(self, program, person=MUSTER, source="orv", image="a.tif", without=()):
        self.browser = program.login()
        self.row = self.browser.search(person.last_name)[0]
        self.browser.open_patient(self.row)
        recordings = self.browser.get("/patient/api/get_active_patient_images",
                                      params={"patient_id": self.row["id"]}).json()["aufnahmen"]
        self.image = next(each for each in recordings if each["orig"].endswith(image))
        self.volume = next((each["orig"] for each in recordings if each["orig"].endswith("ct.dcm")), None)
        self.without = without
        self.pvs = program.api_client()
        self.found = self.pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": person.card_id},
                                                                   "lookup": {"source": source}}).json()["patient"]
        media = self.pvs.post("/vdds/api/media/images", json={"patient_id": self.found["id"]}).json()
        self.media = next(each for each in media["aufnahmen"] if each["orig"].endswith(image))

    def requests(self):
        """Each route that takes what was handed out, by name; the two that a browser follows as pages last."""
        browser, pvs, patient_id, orig = self.browser, self.pvs, self.row["id"], self.image["orig"]
        curve = {"path": self.volume, "points": CURVE}
        export = {"patient_id": patient_id, "image_format": "png", "images": [
            {"id": orig, "original": "/patient/api/get_dicom_raw?path=" + quote(orig), "label": ""}]}
        requests = {
            "image": lambda: browser.get("/patient/api/get_dicom_raw", params={"path": orig}),
            "thumbnail": lambda: browser.get("/patient/api/thumbnail", params={"path": self.image["path"]}),
            "metadata": lambda: browser.get("/patient/api/get_dicom_metadata", params={"path": orig}),
            "volume slice": lambda: browser.get(VOLUME_PREFIX + "/slice", params={"path": self.volume}),
            "panorama": lambda: browser.post(VOLUME_PREFIX + "/panorama", json=curve),
            "reformat": lambda: browser.post(VOLUME_PREFIX + "/reformat", json=curve),
            "recordings": lambda: browser.get("/patient/api/get_active_patient_images",
                                              params={"patient_id": patient_id}),
            "details": lambda: browser.get("/patient/api/details/" + quote(patient_id)),
            "row": lambda: browser.post("/patient/api/set_active_patient", json=self.row),
            "export": lambda: browser.post("/ausgabe/api/export-zip", json=export),
            "upload": lambda: browser.post("/aufnahme/api/upload", files={"file": ("k.png", png(), "image/png")},
                                           data={"patient_id": patient_id}),
            "vdds media": lambda: pvs.post("/vdds/api/media/images", json={"patient_id": self.found["id"]}),
            "vdds thumbnail": lambda: pvs.get("/vdds/api/media/thumbnail", params={"path": self.media["path"]}),
            "vdds image": lambda: pvs.get("/vdds/api/media/image", params={"path": self.media["orig"]}),
            "vdds thumbnails": lambda: pvs.post("/vdds/api/media/thumbnails",
                                                json={"items": [{"mmoid": "1", "path": self.media["path"]}]}),
            "page": lambda: browser.get("/untersuchung/"),
            "recent list": lambda: browser.get("/activate_recent_patient/" + quote(patient_id)),
        }
        return {name: send for name, send in requests.items() if name not in self.without}

    def outcomes(self):
        return {name: outcome(send()) for name, send in self.requests().items()}


def outcome(answer):
    if answer.status_code == 302:
        return "-> " + urlsplit(answer.headers["Location"]).path
    if answer.status_code == 409 and answer.json().get("error") == "patient_changed":
        return "patient_changed"
    return answer.status_code


PAGES = ("page", "recent list")
ANSWERED = {"page": 200, "recent list": "-> /untersuchung/"}
REFUSED = {"page": "-> /patient/", "recent list": "-> /patient/"}


def expected(pages, held):
    return {name: pages.get(name, "patient_changed" if pages is REFUSED else 200) for name in held.requests()}


def test_what_was_handed_out_before_a_save_that_repoints_the_archive_is_refused_everywhere(practice):
    program, _, second = practice
    held = Held(program)
    assert held.outcomes() == expected(ANSWERED, held)

    admin = program.login()
    assert admin.post("/admin/api/data_sources/save", json={"orv": second.settings()}).json()["success"] is True
    answers = {name: send() for name, send in held.requests().items()}
    assert {name: outcome(answer) for name, answer in answers.items()} == expected(REFUSED, held)
    # A page's request is told why, on which the page leads to the search, which says so.
    reasons = {name: answer.json().get("reason") for name, answer in answers.items()
               if name not in PAGES and not name.startswith("vdds")}
    assert reasons == dict.fromkeys(reasons, "archives_changed")
    assert ("alert", "Die Archiveinstellungen wurden geändert. Bitte suchen Sie den Patienten erneut.") in \
        held.browser.flashes("/patient/")
    # Whatever is handed out now names Otto Fremd, and is answered.
    fresh = held.browser.search("")
    assert [(row["nachname"], row["vorname"]) for row in fresh] == [("Fremd", "Otto")]
    assert fresh[0]["id"] != held.row["id"]
    found = held.pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": FREMD.card_id},
                                                          "lookup": {"source": "orv"}}).json()["patient"]
    media = held.pvs.post("/vdds/api/media/images", json={"patient_id": found["id"]})
    assert [recording["datum"] for recording in media.json()["aufnahmen"]] == ["02.01.2024"] * 2


@pytest.mark.parametrize("change", [
    {"LABEL": "Praxis Nord"},
    {"WRITE_PRIORITY": 5, "TIMEOUT": 90},
    {"DATABASE": {"PWD": "neu"}},
], ids=["label", "priority and timeout", "password"])
def test_a_save_that_leaves_the_data_of_the_archive_alone_refuses_nothing(practice, change):
    program, first, _ = practice
    held = Held(program)
    settings = first.settings()
    for key, value in change.items():
        settings[key] = {**settings[key], **value} if isinstance(value, dict) else value
    admin = program.login()
    assert admin.post("/admin/api/data_sources/save", json={"orv": settings}).json()["success"] is True
    assert held.outcomes() == expected(ANSWERED, held)


@pytest.mark.concurrent
def test_find_patient_hands_out_ids_that_name_its_patient_while_saves_repoint_the_archive(practice):
    # A save between finding the number and merging the record, or between handing out the id and reading it,
    # would give Otto Fremd's recordings under Max Muster's id.
    program, first, second = practice
    admin, readers = program.login(), [program.api_client() for _ in range(3)]

    def ask_once(client):
        found = client.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": MUSTER.card_id},
                                                            "lookup": {"source": "orv"}})
        # Refused as well while the archive is being rebuilt: it does not answer then.
        if found.status_code in (404, 409, 503):
            return 0
        assert found.status_code == 200, found.text
        patient = found.json()["patient"]
        assert (patient["nachname"], patient["vorname"]) == ("Muster", "Max"), patient
        media = client.post("/vdds/api/media/images", json={"patient_id": patient["id"]})
        if media.status_code in (404, 409, 503):
            return 0
        assert media.status_code == 200, media.text
        assert [recording["datum"] for recording in media.json()["aufnahmen"]] == ["04.03.2025"] * 2, media.json()
        return 1

    # The saves end on Max Muster's archive, whose answers then come whatever happened before.
    read_while_repointing(admin, "orv", [first, second], 80, readers, ask_once)


# DBSWIN archives cannot store images or volumes.
DBSWIN_ONLY_READS = ("volume slice", "panorama", "reformat", "upload")
MAX = Person("Muster", "Max", date(1970, 1, 2), "1")
OTTO = Person("Fremd", "Otto", date(1950, 7, 8), "1")


def dbswin_archive_of(folder, person, seed, taken):
    """Patient 1 with one radiograph, filed under the same name in every archive."""
    archive = dbswin.DbswinArchive(folder)
    pnr = archive.add_patient(person)
    pixels = numpy.random.default_rng(seed).integers(0, 4095, (40, 60), dtype=numpy.uint16)
    archive.add_recording(pnr, radiographs.encode(pixels, "TIFF"), taken=taken, name="A.XTF")
    return archive


def move_data(first, second):
    """Files the second archive's practice folder beside the first one's and points the first GDBS.INI at it, as a
    practice that moved its data does."""
    shutil.copytree(second.practice_folder, first.data_folder / "Pr2")
    first.write_ini(database=r"DBSData\Pr2\Database")


def save(program, key, settings):
    """Saves the settings of the program's one archive."""
    assert program.login().post("/admin/api/data_sources/save", json={key: settings}).json()["success"] is True


REPOINTINGS = {
    "a save of another data folder": lambda program, key, first, second: save(program, key, second.settings()),
    "GDBS.INI and a label save": lambda program, key, first, second: (
        move_data(first, second), save(program, key, first.settings(LABEL="Praxis Nord"))),
    "GDBS.INI and a restart": lambda program, key, first, second: (
        move_data(first, second), program.stop(), program.start()),
    "GDBS.INI alone": lambda program, key, first, second: move_data(first, second),
}


@pytest.mark.parametrize("key, repointing", [
    ("praxis", "a save of another data folder"),
    ("dbswin", "a save of another data folder"),
    ("praxis", "GDBS.INI and a label save"),
    ("praxis", "GDBS.INI and a restart"),
    ("praxis", "GDBS.INI alone"),
])
def test_what_a_dbswin_archive_handed_out_before_it_reads_other_data_is_refused(make_program, tmp_path, key,
                                                                               repointing):
    first = dbswin_archive_of(tmp_path / "first", MAX, 1, datetime(2025, 3, 4, 10, 0))
    second = dbswin_archive_of(tmp_path / "second", OTTO, 2, datetime(2024, 1, 2, 8, 30))
    program = make_program(DATA_SOURCES={key: first.settings()})
    held = Held(program, MAX, key, "A.XTF", without=DBSWIN_ONLY_READS)
    assert held.outcomes() == expected(ANSWERED, held)

    REPOINTINGS[repointing](program, key, first, second)
    # The health check reads GDBS.INI anew every 30 seconds.
    wait_until(lambda: outcome(held.requests()["details"]()) == "patient_changed", "the old id to be refused")
    assert held.outcomes() == expected(REFUSED, held)
    fresh = held.browser.search("")
    assert [(row["nachname"], row["vorname"]) for row in fresh] == [("Fremd", "Otto")]
    found = held.pvs.post("/vdds/api/find_patient", json={"PATIENT": {"PATID": OTTO.card_id},
                                                          "lookup": {"source": key}}).json()["patient"]
    media = held.pvs.post("/vdds/api/media/images", json={"patient_id": found["id"]})
    assert [recording["datum"] for recording in media.json()["aufnahmen"]] == ["02.01.2024"]


def test_a_tag_vouches_only_for_the_texts_of_its_own_archive(make_program, tmp_path):
    first = archive_of(tmp_path / "first", MUSTER, 1, datetime(2025, 3, 4, 10, 0))
    branch = archive_of(tmp_path / "branch", FREMD, 2, datetime(2024, 1, 2, 8, 30))
    program = make_program(DATA_SOURCES={"praxis": first.settings(), "filiale": branch.settings()})
    client, pvs = program.login(), program.api_client()
    row = client.search("Muster")[0]
    client.open_patient(row)
    recordings = client.get("/patient/api/get_active_patient_images", params={"patient_id": row["id"]}).json()
    held = next(each for each in recordings["aufnahmen"] if each["orig"].endswith("a.tif"))
    tag, text = held["orig"].split("|")
    assert text == r"praxis::P_1\a.tif"
    # The branch is re-pointed at an archive whose patient 1 is someone else, under the same references.
    other = archive_of(tmp_path / "other", Person("Dritt", "Anna", date(1990, 5, 6), "K-3"), 3,
                       datetime(2023, 6, 7, 9, 0))
    assert program.login().post("/admin/api/data_sources/save", json={
        "praxis": first.settings(), "filiale": other.settings()}).json()["success"] is True

    forged = f"{tag}|filiale::P_1\\a.tif"
    forged_preview = f"{tag}|filiale::" + held["path"].split("::", 1)[1]
    answers = {
        "image": client.get("/patient/api/get_dicom_raw", params={"path": forged}),
        "thumbnail": client.get("/patient/api/thumbnail", params={"path": forged_preview}),
        "metadata": client.get("/patient/api/get_dicom_metadata", params={"path": forged}),
        "vdds image": pvs.get("/vdds/api/media/image", params={"path": forged}),
        "vdds thumbnail": pvs.get("/vdds/api/media/thumbnail", params={"path": forged_preview}),
    }
    assert {name: outcome(answer) for name, answer in answers.items()} == dict.fromkeys(answers, "patient_changed")
    # The same tag still opens its own archive's text.
    assert client.get("/patient/api/get_dicom_raw", params={"path": held["orig"]}).status_code == 200
