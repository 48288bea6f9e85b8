"""The media interface for practice-management systems: lookups and media behind an API key."""

import io
import json
import socket
import subprocess
import zipfile
from datetime import date, datetime

import pytest
from PIL import Image

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from samples.remote_proxy import RemoteProxy
from tests.support.archives import RADIOGRAPH, add_tiff_and_dicom, read_while_repointing
from tests.support.program import wait_until

PATIENT = Person("Müller", "Jörg", date(1970, 1, 2), "K-7")
OTHER = Person("Brandt", "Otto", date(1950, 7, 8), "K-91")


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(PATIENT)
    add_tiff_and_dicom(archive, patient, PATIENT)
    archive.database.close()
    return archive


@pytest.fixture(scope="module")
def pvs(program):
    return program.api_client()


@pytest.fixture(scope="module")
def recordings(pvs):
    answer = pvs.post("/vdds/api/media/images", json={"PATIENT": {"LASTNAME": "MÜLLER", "FIRSTNAME": "jörg"}})
    return {record["orig"].rsplit("\\", 1)[1]: record for record in answer.json()["aufnahmen"]}


def test_the_sources_are_listed(pvs):
    assert pvs.get("/vdds/api/sources").json() == {"sources": [{
        "key": "orvanis", "title": "Orvanis", "type": "orvanis", "available": True, "supports_vdds_lookup": True,
        "supported_id_fields": ["cardid", "karteinummer", "source_id"]}]}


def lose_the_database(archive, peer):
    archive.database_file.unlink()


def fail_every_patient_request(archive, peer):
    peer.mode = "fail_but_health"


# What the start page says: a database that is gone cannot be opened; a peer that fails its patients cannot read.
@pytest.mark.parametrize("fail, said", [
    (lose_the_database, "nicht verfügbar · Die Verbindung zur Datenbank ist fehlgeschlagen ("),
    (fail_every_patient_request, "kann nicht lesen: "),
], ids=["lose_the_database", "fail_every_patient_request"])
def test_an_archive_whose_queries_fail_is_not_available_though_it_answers_its_ping(make_program, tmp_path, fail, said):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(PATIENT)
    with RemoteProxy(tmp_path / "peer") as peer:
        program = make_program(DATA_SOURCES={
            "praxis": archive.settings(LABEL="Praxis"),
            "fern": {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url, "API_KEY": peer.api_key,
                     "LABEL": "Fern", "STATUS_CACHE_TTL": 0},
        })
        pvs = program.api_client()

        def available():
            return {source["key"]: source["available"] for source in pvs.get("/vdds/api/sources").json()["sources"]}

        wait_until(lambda: available() == {"praxis": True, "fern": True}, "both archives")
        fail(archive, peer)
        failed = "praxis" if fail is lose_the_database else "fern"
        wait_until(lambda: not available()[failed], "a check that reads")
        status = program.login().get("/").text
        name = {"praxis": "Praxis", "fern": "Fern"}[failed]
        assert f"{name}</strong><span>{said}" in status
        assert available() == {"praxis": failed != "praxis", "fern": failed != "fern"}


@pytest.mark.parametrize("body, status, answer", [
    ({"PATIENT": {"PATID": " K-7 ", "PVS": "X"}, "lookup": {"source": "orvanis"}}, 200, "found"),
    ({"PATIENT": {"PATID": "K-7"}, "lookup": {"source": "orvanis", "id_field": "cardid"}}, 200, "found"),
    ({"PATIENT": {"PATID": 4711, "PVS": " PVS ", "PRXNR": 12}, "lookup": {"source": "orvanis"}}, 404,
     {"found": False, "error": "patient_not_found", "PATIENT": {"PATID": "4711", "PVS": "PVS", "PRXNR": "12"}}),
    ({"PATIENT": {"PATID": "K-7"}, "lookup": {"source": "ORVANIS"}}, 404, "patient_not_found"),
    ({"PATIENT": {"PATID": "K-7"}, "lookup": {"source": "orvanis", "id_field": "nirgends"}}, 404, "patient_not_found"),
    # The archive's own number of the patient, which stands in none of the texts that a search looks at.
    ({"PATIENT": {"PATID": "1"}, "lookup": {"source": "orvanis", "id_field": "source_id"}}, 200, "found"),
    ({"PATIENT": {"PATID": "2"}, "lookup": {"source": "orvanis", "id_field": "source_id"}}, 404, "patient_not_found"),
    ({"PATIENT": {"PATID": "K-7"}, "lookup": {"source": "orvanis", "id_field": "source_id"}}, 404,
     "patient_not_found"),
    ({"PATIENT": {"PATID": "   "}, "lookup": {"source": "orvanis"}}, 400, "missing_patid"),
    ({"PATIENT": {"PATID": 0}, "lookup": {"source": "orvanis"}}, 400, "missing_patid"),
    ({"PATIENT": {"PATID": "K-7"}}, 400, "missing_source"),
    ("kein JSON", 400, "missing_patid"),
])
def test_find_patient(pvs, body, status, answer):
    response = pvs.post("/vdds/api/find_patient", **({"data": body} if isinstance(body, str) else {"json": body}))
    assert response.status_code == status
    if answer == "found":
        patient = response.json()["patient"]
        assert (patient["nachname"], patient["vorname"], patient["birthday"], patient["source_count"]) == (
            "Müller", "Jörg", "02.01.1970", 1)
    elif isinstance(answer, dict):
        assert response.json() == answer
    else:
        assert response.json()["error"] == answer and response.json()["found"] is False


@pytest.mark.parametrize("body, found", [
    ({"PATIENT": {"LASTNAME": "Mueller", "FIRSTNAME": "Jörg", "BIRTHDAY": "19700102"}}, True),
    ({"PATIENT": {"PATID": "0", "LASTNAME": "müller", "BIRTHDAY": "02.01.1970"}}, True),
    ({"PATIENT": {"LASTNAME": "Müller", "BIRTHDAY": "1971-01-02"}}, False),
    ({"PATIENT": {"BIRTHDAY": "19700102"}}, False),
    ({"patient_id": "orvanis:999", "PATIENT": {"LASTNAME": "Müller"}}, False),
])
def test_media_images_finds_the_patient_with_their_recordings(pvs, body, found):
    response = pvs.post("/vdds/api/media/images", json=body)
    if not found:
        assert (response.status_code, response.json()) == (404, {"error": "patient_not_found", "aufnahmen": []})
        return
    answer = response.json()
    assert answer["patient"]["name"] is None and answer["patient"]["birthday"] == "02.01.1970"
    assert len(answer["aufnahmen"]) == 2
    by_id = pvs.post("/vdds/api/media/images", json={"patient_id": answer["patient"]["id"]}).json()
    assert by_id["aufnahmen"] == answer["aufnahmen"]


def test_media_images_takes_only_json(pvs):
    assert pvs.post("/vdds/api/media/images", data="x").status_code == 415
    assert pvs.post("/vdds/api/media/images", data="{", headers={"Content-Type": "application/json"}).status_code == 400


@pytest.mark.parametrize("path, status", [("THUMB", 200), ("", 400), ("fremd::a.tif", 404),
                                          ("orvanis::..\\..\\a.tif", 403)])
def test_a_thumbnail_is_sent_inline(pvs, recordings, path, status):
    path = recordings["a.tif"]["path"] if path == "THUMB" else path
    answer = pvs.get("/vdds/api/media/thumbnail", params={"path": path})
    assert answer.status_code == status
    if status == 200:
        assert answer.headers["Content-Type"] == "image/jpeg"
        assert "filename" not in answer.headers.get("Content-Disposition", "")
        assert Image.open(io.BytesIO(answer.content)).format == "JPEG"


@pytest.mark.parametrize("name, image_format, status, mimetype, filename", [
    ("a.tif", "JPEG", 200, "image/jpeg", "a.jpg"),
    ("a.tif", "gif", 200, "image/tiff", "a.tif"),
    ("b.dcm", "png", 200, "image/png", "b.png"),
    ("b.dcm", "dicom", 200, "application/dicom", "b.dcm"),
    ("a.tif", "dicom", 415, None, None),
    ("fehlt.tif", "", 500, None, None),
])
def test_an_image_is_sent_as_an_attachment(program, pvs, recordings, name, image_format, status, mimetype, filename):
    path = recordings[name]["orig"] if name in recordings else "orvanis::P_1\\" + name
    answer = pvs.get("/vdds/api/media/image", params={"path": path, "format": image_format})
    assert answer.status_code == status
    if status == 200:
        assert answer.headers["Content-Type"] == mimetype
        assert answer.headers["Content-Disposition"].startswith("attachment") and filename in answer.headers[
            "Content-Disposition"]
        wait_until(lambda: f"VDDS image timing path={path} source=" in program.log, "the timing")
    if status == 415:
        wait_until(lambda: "VDDS Bildkonvertierung fehlgeschlagen: " in program.log, "the log line")


def bulk(pvs, items):
    answer = pvs.post("/vdds/api/media/thumbnails", json={"items": items})
    assert answer.status_code == 200
    assert "vdds_thumbnails.zip" in answer.headers["Content-Disposition"]
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        names = archive.namelist()
        assert names[-1] == "manifest.json"
        return names, json.loads(archive.read("manifest.json")), archive


def test_thumbnails_in_bulk_carry_a_manifest_and_never_overwrite_each_other(pvs, recordings):
    thumb = recordings["a.tif"]["path"]
    names, manifest, _ = bulk(pvs, [
        {"mmoid": 17, "path": thumb},
        {"mmoid": "7"},
        {"path": thumb},
        {"mmoid": "a", "path": thumb, "filename": "C:\\scans\\x.png"},
        {"mmoid": "b", "path": thumb, "filename": "X.png"},
        {"mmoid": "c", "path": thumb, "filename": "manifest.json"},
        {"mmoid": "d", "path": thumb, "filename": "../.."},
        {"mmoid": "e", "path": "fremd::a.tif"},
        {"mmoid": "f", "path": "orvanis::..\\..\\a.tif"},
        {"mmoid": "17", "path": thumb, "filename": "spaeter.jpg"},
    ])
    # The later item of mmoid 17 replaces the earlier one whole.
    assert names == ["x.png", "X_2.png", "manifest_2.json", "bild.jpg", "spaeter.jpg", "manifest.json"]
    assert manifest == {
        "files": {"17": "spaeter.jpg", "a": "x.png", "b": "X_2.png", "c": "manifest_2.json", "d": "bild.jpg"},
        "errors": {"7": "missing_path", "e": "not_found", "f": "forbidden"}}


READERS = [
    ("unzip", ["unzip", "-o", "-d", "{out}", "{path}"]),
    ("7z", ["7z", "x", "-y", "-o{out}", "{path}"]),
    ("bsdtar", ["bsdtar", "-x", "-f", "{path}", "-C", "{out}"]),
]


def extracted(reader_command, content, folder):
    """The files that a reader makes of the archive `content`, by name."""
    path, out = folder / "thumbnails.zip", folder / "out"
    path.write_bytes(content)
    out.mkdir()
    result = subprocess.run([part.format(out=out, path=path) for part in reader_command], capture_output=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return {entry.name: entry.read_bytes() for entry in out.iterdir()}


@pytest.mark.parametrize("reader, command", READERS)
def test_chosen_names_are_made_safe_to_extract_and_the_manifest_names_each_entry_once(pvs, recordings, tmp_path,
                                                                                      reader, command):
    thumb = recordings["a.tif"]["path"]
    wanted = {
        "con": ("CON", "_CON"), "aux": ("aux.jpg", "_aux.jpg"), "com1": ("COM1.jpg", "_COM1.jpg"),
        "dot": ("ende.", "ende"), "blank": ("leer ", "leer"),
        "reserved": ('w*i?n<d>o|w"s.jpg', "w_i_n_d_o_w_s.jpg"), "del": ("a\x7fb.jpg", "ab.jpg"),
        "upper": ("Ä.jpg", "Ä.jpg"), "lower": ("ä.jpg", "ä_2.jpg"),
        "long": ("x" * 300 + ".jpg", "x" * 196 + ".jpg"), "huge": ("y" * 65536 + ".jpg", "y" * 196 + ".jpg"),
    }
    items = [{"mmoid": mmoid, "path": thumb, "filename": name} for mmoid, (name, _) in wanted.items()] + [
        {"mmoid": "object", "path": thumb, "filename": {"a": 1}},
        {"mmoid": "list", "path": thumb, "filename": ["a.jpg"]},
        # Found, then missing: the later item replaces the earlier whole.
        {"mmoid": "dup", "path": thumb}, {"mmoid": "dup", "path": thumb.rsplit("\\", 1)[0] + "\\fehlt.jpg"},
        {"mmoid": "twice", "path": thumb, "filename": "dup.jpg"}, {"mmoid": "twice", "path": thumb, "filename": "dup.jpg"},
    ]
    answer = pvs.post("/vdds/api/media/thumbnails", json={"items": items})
    assert answer.status_code == 200
    names = [name for _, name in wanted.values()] + ["dup.jpg"]
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        assert archive.namelist() == names + ["manifest.json"]
        assert json.loads(archive.read("manifest.json")) == {
            "files": {**{mmoid: name for mmoid, (_, name) in wanted.items()}, "twice": "dup.jpg"},
            "errors": {"object": "invalid_filename", "list": "invalid_filename", "dup": "not_found"}}
    thumbnail = pvs.get("/vdds/api/media/thumbnail", params={"path": thumb}).content
    files = extracted(command, answer.content, tmp_path)
    assert files.pop("manifest.json")
    assert files == {name: thumbnail for name in names}


@pytest.mark.parametrize("reader, command", READERS)
def test_names_beyond_ascii_come_out_as_they_were_asked_for_in_every_reader(pvs, recordings, tmp_path, reader,
                                                                             command):
    thumb = recordings["a.tif"]["path"]
    items = [{"mmoid": "1", "path": thumb, "filename": "Zähne Öl.jpg"},
             {"mmoid": "2", "path": thumb, "filename": "Röntgen – 12.03.jpg"}]
    files = extracted(command, pvs.post("/vdds/api/media/thumbnails", json={"items": items}).content, tmp_path)
    # Readable files under the names that were asked for, whichever code page the reader would guess.
    thumbnail = pvs.get("/vdds/api/media/thumbnail", params={"path": thumb}).content
    assert files.pop("manifest.json")
    assert files == {"Zähne Öl.jpg": thumbnail, "Röntgen – 12.03.jpg": thumbnail}


@pytest.mark.parametrize("version", ["1.0", "1.1"])
def test_a_streamed_answer_is_framed_as_the_client_of_its_version_reads_it(program, pvs, recordings, version):
    # HTTP/1.0 knows no chunks: a client of it would save their framing into the file.
    body = json.dumps({"items": [{"mmoid": "1", "path": recordings["a.tif"]["path"]}]}).encode()
    with socket.create_connection(("127.0.0.1", program.port)) as connection:
        connection.sendall(f"POST /vdds/api/media/thumbnails HTTP/{version}\r\nHost: 127.0.0.1\r\n"
                           f"X-API-KEY: {pvs.headers['X-API-KEY']}\r\nContent-Type: application/json\r\n"
                           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        received = b"".join(iter(lambda: connection.recv(1 << 16), b""))
    head, content = received.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    if version == "1.0":
        assert b"transfer-encoding" not in head.lower()
    else:
        assert b"\r\ntransfer-encoding: chunked" in head.lower()
        content = b"".join(dechunked(content))
    with zipfile.ZipFile(io.BytesIO(content)) as archive:
        assert archive.namelist() == ["1.jpg", "manifest.json"]


def dechunked(content):
    while True:
        size, content = content.split(b"\r\n", 1)
        if int(size, 16) == 0:
            return
        yield content[:int(size, 16)]
        content = content[int(size, 16) + 2:]


@pytest.mark.parametrize("body, status", [({}, 200), ({"items": {}}, 200), ({"items": "abc"}, 400)])
def test_bulk_requests_without_items(pvs, body, status):
    answer = pvs.post("/vdds/api/media/thumbnails", json=body)
    assert answer.status_code == status
    if status == 400:
        assert answer.json() == {"error": "items_must_be_list"}
    else:
        with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
            assert archive.namelist() == ["manifest.json"]
            assert json.loads(archive.read("manifest.json")) == {"files": {}, "errors": {}}


def test_the_key_may_come_in_the_query(program, pvs):
    key = pvs.headers.pop("X-API-KEY")
    try:
        assert pvs.get("/vdds/api/sources", params={"api_key": key}).status_code == 200
        assert pvs.get("/vdds/api/sources", params={"api_key": key}, headers={"X-API-KEY": "falsch"}).json() == {
            "error": "unauthorized", "message": "Ungültiger API-Key."}
    finally:
        pvs.headers["X-API-KEY"] = key


@pytest.mark.concurrent
def test_media_images_lists_the_recordings_of_the_patient_it_names_while_saves_repoint_the_archive(make_program,
                                                                                                   tmp_path):
    # Patient 1 of each archive has a.tif, taken on another day: a save between finding the patient and listing the
    # recordings would list the other archive's patient 1 under this one's name.
    archives = []
    for index, (person, taken) in enumerate([(PATIENT, datetime(2025, 3, 4, 10, 0)),
                                             (OTHER, datetime(2024, 1, 2, 8, 30))]):
        archive = OrvanisArchive(tmp_path / f"archive{index}")
        archive.add_recording(archive.add_patient(person), "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"),
                              taken=taken)
        archive.database.close()
        archives.append(archive)
    program = make_program(DATA_SOURCES={"orvanis": archives[0].settings()})
    admin, readers = program.login(), [program.api_client() for _ in range(3)]

    def ask_once(client):
        answer = client.post("/vdds/api/media/images", json={"PATIENT": {"LASTNAME": "Müller", "FIRSTNAME": "Jörg"}})
        # Refused as well while the archive is being rebuilt, when it does not answer.
        if answer.status_code in (404, 409, 503):
            return 0
        assert answer.status_code == 200, answer.text
        assert [recording["datum"] for recording in answer.json()["aufnahmen"]] == ["04.03.2025"], answer.json()
        return 1

    read_while_repointing(admin, "orvanis", archives, 40, readers, ask_once)
