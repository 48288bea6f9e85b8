"""The remote proxy source in the running program, against the stand-in peer."""

import hashlib
import json
from concurrent.futures import ThreadPoolExecutor
from datetime import date

import pytest

from samples.orvanis import OrvanisArchive
from samples.people import Person
from samples.remote_proxy import HOSTILE_PAGE, RemoteProxy
from tests.support.program import ADMIN_PASSWORD, check_search_of_an_overfull_list, measures_peak_memory, wait_until


def entry(peer, **settings):
    return {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url + "//", "API_KEY": peer.api_key,
            "TIMEOUT": 2, **settings}


@pytest.fixture
def peer(tmp_path):
    with RemoteProxy(tmp_path / "peer") as stand_in:
        yield stand_in


@pytest.fixture
def tls_peer(tmp_path):
    with RemoteProxy(tmp_path / "peer", tls=True) as stand_in:
        yield stand_in


def keys_sent(peer):
    return {key for _, _, _, key in peer.calls()}


def test_the_program_asks_the_peer_with_its_key_and_reports_a_refusal(make_program, peer):
    program = make_program(DATA_SOURCES={"fern": entry(peer), "abgelehnt": entry(peer, API_KEY="falscher-key")})

    assert ("GET", "/api/health", {}, peer.api_key) in peer.calls()
    assert "Remote Proxy nicht erreichbar: HTTP-Fehler 401" in program.log
    assert "falscher-key" not in program.log + program.console


def test_a_pinned_authority_is_downloaded_checked_and_trusted_alone(make_program, tls_peer):
    digest = hashlib.sha256(tls_peer.ca_pem).hexdigest()
    pin = ":".join(digest[i:i + 2] for i in range(0, 64, 2))
    program = make_program(DATA_SOURCES={
        "fern": entry(tls_peer, AUTO_DOWNLOAD_CA=True, PINNED_CA_FINGERPRINT=pin),
        "falscher-pin": entry(tls_peer, API_KEY="nie-gesendet", AUTO_DOWNLOAD_CA=True, PINNED_CA_FINGERPRINT="0" * 64),
        "ohne-pin": entry(tls_peer, API_KEY="nie-gesendet"),
    })

    pinned = program.data / "cache" / "remote_proxy_ca"
    assert (pinned / "fern.crt").read_bytes() == tls_peer.ca_pem
    assert sorted(path.name for path in pinned.iterdir()) == ["fern.crt"]
    assert ("GET", "/api/health", {}, tls_peer.api_key) in tls_peer.calls()
    assert "nie-gesendet" not in keys_sent(tls_peer)
    assert ("Datenquelle 'falscher-pin' konnte nicht konfiguriert werden: "
            "Remote Proxy CA-Fingerprint stimmt nicht überein.") in program.log
    refusal = f"Remote Proxy nicht erreichbar: Anfrage an {tls_peer.url}/api/health fehlgeschlagen: SSL certificate"
    assert refusal in program.log


@pytest.mark.parametrize("mode", ["stall", "fail", "die", "trickle"])
def test_a_peer_that_stalls_fails_or_dies_costs_only_its_time_out(make_program, peer, mode):
    peer.mode = mode
    program = make_program(DATA_SOURCES={"fern": entry(peer, TIMEOUT=1)})

    assert program.client().get("/unknown").status_code == 404
    wait_until(lambda: "Remote Proxy nicht erreichbar: " in program.log, "the failed health check in the log")

    client = program.login()
    for route, failure in [("/patient/api/thumbnail", "Thumbnail Fehler: "),
                           ("/patient/api/get_dicom_raw", "Bildausgabe Fehler: ")]:
        assert client.get(route, params={"path": r"fern::orvanis::P_1\x.jpg"}).status_code == 500
        wait_until(lambda: failure in program.log, f"the failure of {route} in the log")
    assert "Exception on" not in program.log


def test_a_stored_key_goes_only_to_the_address_it_was_stored_for(make_program, peer, tmp_path):
    program = make_program(DATA_SOURCES={"fern": entry(peer)})
    admin = program.login()
    shown = {**entry(peer), "API_KEY": "********"}
    with RemoteProxy(tmp_path / "elsewhere") as elsewhere:
        moved = {**shown, "BASE_URL": elsewhere.url, "LABEL": "Fernpraxis"}
        refusal = ("Die Verbindungsdaten der Datenquelle 'Fernpraxis' wurden geändert. "
                   "Bitte geben Sie das Passwort erneut ein.")
        tested = admin.post("/admin/api/data_sources/test/fern", json=moved).json()
        validated = admin.post("/admin/api/data_sources/validate/fern", json=moved).json()
        saved = admin.post("/admin/api/data_sources/save", json={"fern": moved}).json()
        assert (tested["success"], tested["message"]) == (False, refusal)
        assert (validated["valid"], validated["errors"]) == (False, [refusal])
        assert (saved["success"], saved["message"]) == (False, refusal)
        assert not elsewhere.calls()
        assert program.config["DATA_SOURCES"]["fern"] == entry(peer)

        # Typed in again, the key goes to the new address; a setting that sends it nowhere else keeps the stored one.
        retyped = admin.post("/admin/api/data_sources/test/fern", json={**moved, "API_KEY": elsewhere.api_key})
        assert retyped.json()["success"] is True
        assert admin.post("/admin/api/data_sources/test/fern", json={**shown, "TIMEOUT": 3}).json()["success"] is True
    assert keys_sent(elsewhere) == {elsewhere.api_key}
    assert keys_sent(peer) == {peer.api_key}


def placeholder(program):
    return (program.executable.parent / "static" / "images" / "na.png").read_bytes()


def test_a_page_that_a_peer_passes_off_as_an_image_never_runs_in_the_viewer(make_program, peer):
    peer.mode = "hostile"
    program = make_program(DATA_SOURCES={"fern": entry(peer)})
    client = program.login()
    params = {"path": r"fern::orvanis::P_1001\0_original.dcm"}
    answer = client.get("/patient/api/get_dicom_raw?format=dicom", params=params)
    assert (answer.status_code, answer.content) == (200, HOSTILE_PAGE)
    assert answer.headers["Content-Type"] == "application/octet-stream"
    assert answer.headers["Content-Disposition"] == "attachment; filename=original.dcm"
    assert answer.headers["X-Content-Type-Options"] == "nosniff"
    assert answer.headers["Content-Security-Policy"] == "default-src 'none'; sandbox; frame-ancestors 'self'"
    # A thumbnail must be a picture: in place of the page, the placeholder.
    thumbnail = client.get("/patient/api/thumbnail", params=params)
    assert (thumbnail.status_code, thumbnail.headers["Content-Type"]) == (200, "image/png")
    assert thumbnail.content == placeholder(program)
    assert client.get("/patient/").headers["X-Content-Type-Options"] == "nosniff"


def test_a_thumbnail_that_would_decode_to_more_than_a_thumbnail_needs_is_never_decoded(make_program, peer):
    peer.mode = "bomb"
    program = make_program(DATA_SOURCES={"fern": entry(peer)})
    client = program.login()
    path = r"fern::orvanis::P_1001\0_original.dcm"
    thumbnail = client.get("/patient/api/thumbnail", params={"path": path})
    assert (thumbnail.status_code, thumbnail.content) == (200, placeholder(program))
    assert f"Vorschaubild von {path} verworfen: 5000 × 5000 Pixel, mehr als 4096 × 4096" in program.log


def test_a_peer_that_sends_a_huge_answer_fills_neither_memory_nor_the_thumbnail_cache(make_program, peer):
    peer.mode = "huge"
    program = make_program(DATA_SOURCES={"fern": entry(peer, TIMEOUT=10)})
    client = program.login()
    path = r"fern::orvanis::P_1001\0_original.dcm"
    peak_before = program.status("VmHWM")

    thumbnail = client.get("/patient/api/thumbnail", params={"path": path})
    assert (thumbnail.status_code, thumbnail.content) == (200, placeholder(program))
    assert f"Vorschaubild von {path} verworfen: " in program.log
    # An original is passed on whole, by way of the disk.
    original = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "dicom"})
    assert (original.status_code, len(original.content)) == (200, peer.huge_size)
    assert original.content.count(0) == peer.huge_size

    assert program.status("VmHWM") - peak_before < 16 << 10
    cached = list((program.data / "cache" / "thumbnails").iterdir())
    assert all(file.stat().st_size <= 4 << 20 for file in cached)


IMAGE = r"fern::orvanis::P_1001\0_original.dcm"
DETAILS = ("/patient/api/details/fern:orvanis:1001", {})
METADATA = ("/patient/api/get_dicom_metadata", {"path": IMAGE})
ORIGINAL = ("/patient/api/get_dicom_raw", {"path": IMAGE, "format": "dicom"})


@measures_peak_memory
@pytest.mark.parametrize("mode, routes, failure", [
    ("huge_json", [DETAILS, METADATA], "Metadata Fehler: Die Antwort von {}/api/metadata ist größer als 33554432 Bytes."),
    ("huge_error", [DETAILS, METADATA, ORIGINAL], "Metadata Fehler: HTTP-Fehler 500 (Serverfehler: Internal Server "
                                                  "Error) von {}/api/metadata\n"),
], ids=["json", "error"])
def test_a_peer_that_answers_without_end_costs_neither_memory_nor_the_next_request(make_program, peer, mode, routes,
                                                                                   failure):
    peer.huge_size = 512 << 20
    # Each request reaches the peer.
    uncached = {"PATIENT_DETAILS_CACHE_TTL": 0, "METADATA_CACHE_TTL": 0}
    program = make_program(DATA_SOURCES={"fern": entry(peer, TIMEOUT=10, **uncached)})
    client = program.login()
    peak_before = program.status("VmHWM")

    peer.mode = mode
    # The details, asked first, name the archive that did not answer.
    assert [client.get(route, params=params).status_code for route, params in routes] == [503] + [500] * (
        len(routes) - 1)
    assert program.status("VmHWM") - peak_before < 96 << 10
    assert failure.format(peer.url) in program.log

    peer.mode = "normal"
    assert [client.get(route, params=params).status_code for route, params in routes] == [200] * len(routes)


CROWDED = "150000 Aufnahmen, mehr als ein Patient haben kann (10000); die Antwort wird verworfen."


@measures_peak_memory
def test_a_peers_answers_that_grow_when_parsed_are_neither_built_beyond_a_bound_nor_kept(make_program, peer):
    peer.mode = "crowded"
    program = make_program(DATA_SOURCES={"fern": entry(peer, TIMEOUT=30, LABEL="Fernpraxis")})
    client, pvs = program.login(), program.api_client()
    peak_before = program.status("VmHWM")
    not_answering = "Das Archiv 'Fernpraxis' antwortet nicht. Bitte später erneut versuchen."

    def details_refused():
        details = client.get(DETAILS[0])
        # The patient is neither shown nor said to be missing: the page names the archive that did not answer.
        assert (details.status_code, details.json()) == (503, {"error": not_answering})

    # Each patient lists far more recordings than a patient has: the details are refused.
    details_refused()
    assert CROWDED in program.log
    # A search has the details of its patients fetched in the background, whose refusal shows that the peer cannot
    # read, until its health check has read again.
    patients = client.search("")
    assert {row["source"] for row in patients} == {"fern"}
    wait_until(lambda: not {source["key"]: source["available"]
                            for source in pvs.get("/vdds/api/sources").json()["sources"]}["fern"],
               "the peer to be shown as unable to read")
    details_refused()
    assert program.status("VmHWM") - peak_before < 256 << 10
    # Each image's metadata is passed on whole, for the memory of one answer, and not kept: an image asked again is
    # asked of the peer again. The allocator keeps what an answer freed, in the arena of the thread that answered,
    # and a later answer may come from another: so each is measured from what is resident before it.
    for number in (0, 1, 0):
        program.reset_peak()
        resident = program.status("VmRSS")
        metadata = client.get(METADATA[0], params={"path": rf"fern::orvanis::P_1001\{number}.dcm"})
        assert metadata.status_code == 200 and len(metadata.json()["tags"]) == peer.crowded_tags
        assert program.status("VmHWM") - resident < 512 << 10
    assert len(peer.calls("/api/metadata")) == 3


def test_archives_that_hang_take_no_more_than_half_the_handlers_and_searches_leave_a_login_one(make_program, tmp_path):
    with RemoteProxy(tmp_path / "first") as first, RemoteProxy(tmp_path / "second") as second:
        # Eight handlers: two for each archive, four for all of them.
        program = make_program(SERVER={"THREADS": 8}, DATA_SOURCES={
            "fern": entry(first, TIMEOUT=60), "nah": entry(second, TIMEOUT=60)})
        client = program.login()
        first.mode = second.mode = "stall"
        try:
            with ThreadPoolExecutor(24) as pool:
                answers = [pool.submit(client.get, METADATA[0], params={"path": rf"{key}::orvanis::P_1001\0.dcm"})
                           for key in ("fern", "nah") for _ in range(12)]
                # Those beyond the archives' shares are refused once the oldest have waited their patience, rather
                # than wait for a handler.
                wait_until(lambda: sum(answer.done() for answer in answers) == 20, "the requests beyond to be refused")
                assert len(first.calls("/api/metadata")) == len(second.calls("/api/metadata")) == 2
                assert all(answer.result().status_code != 200 for answer in answers if answer.done())

                # Searches that wait for the archives are slow work too: two find a place among the slow handlers
                # and wait, the others answer at once without the archives, instead of taking the last handlers.
                with ThreadPoolExecutor(4) as searching:
                    searches = [searching.submit(client.get, "/patient/", params={"q": "e"}, timeout=120,
                                                 headers={"X-Requested-With": "XMLHttpRequest"}) for _ in range(4)]
                    wait_until(lambda: sum(search.done() for search in searches) == 2, "two searches to give up")
                    for search in (search.result() for search in searches if search.done()):
                        assert search.status_code == 200, search.text
                        assert len(json.loads(search.headers["X-Archives-Not-Answering"])) == 2, search.headers
                    assert program.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD},
                                                 timeout=30).status_code == 302
                    assert client.get("/patient/", timeout=30).status_code == 200
                    first.mode = second.mode = "normal"
        finally:
            first.mode = second.mode = "normal"


# The routes that read a JSON answer of the peer and have no failure answer of their own, with how they are asked.
VOLUME = r"fern::orvanis::P_1\x.dcm"
JSON_ANSWER_ROUTES = [
    ("volume_api.volume_prepare", "POST", "/patient/api/volume/prepare", {"json": {"path": VOLUME}}),
    ("volume_api.volume_prepare_status", "GET", "/patient/api/volume/prepare/status/job-1",
     {"params": {"source": "fern"}}),
    ("volume_api.volume_cache_clear", "GET", "/patient/api/volume/cache/clear", {"params": {"source": "fern"}}),
    ("volume_api.volume_metadata", "GET", "/patient/api/volume/metadata", {"params": {"path": VOLUME}}),
]


def test_an_answer_of_the_peer_that_is_no_json_is_the_servers_failure_and_logged(make_program, peer):
    peer.mode = "nonsense"
    program = make_program(DATA_SOURCES={"fern": entry(peer)})
    client = program.login()

    answers = {url: client.request(method, url, **arguments).status_code
               for _, method, url, arguments in JSON_ANSWER_ROUTES}
    assert answers == {url: 500 for _, _, url, _ in JSON_ANSWER_ROUTES}
    for endpoint, method, _, _ in JSON_ANSWER_ROUTES:
        logged = f"Exception on {endpoint} [{method}]: Ungültiges JSON bei Byte"
        wait_until(lambda: logged in program.log, f"the failure of {endpoint} in the log")


def test_no_text_of_the_peer_carries_its_key_to_a_user_or_a_log(make_program, peer):
    program = make_program(DATA_SOURCES={"fern": entry(peer)})
    program.add_user("benutzer")
    user = program.login("benutzer", "geheim")
    peer.mode = "leaky"
    image = r"fern::orvanis::P_1001\0_original.dcm"

    answers = [
        user.get("/patient/api/get_dicom_metadata", params={"path": image}),
        user.get("/patient/api/thumbnail", params={"path": image}),
        user.get("/patient/api/get_dicom_raw", params={"path": image}),
        user.get("/patient/api/details/fern:orvanis:1001"),
        user.get("/patient/api/volume/prepare/status/job-1", params={"source": "fern"}),
        user.get("/patient/", params={"q": "Meier"}, headers={"X-Requested-With": "XMLHttpRequest"}),
    ]
    assert "raw ********" in answers[0].text
    for answer in answers:
        assert peer.api_key not in answer.text, answer.url
    wait_until(lambda: "/api/echo/raw-********" in program.log, "the redirected address in the log")
    assert peer.api_key not in program.log + program.console


@pytest.mark.parametrize("asked, content_type, magic", [
    ("webp", "image/webp", b"RIFF"),
    ("png", "image/png", b"\x89PNG"),
    ("", "image/png", b"\x89PNG"),
], ids=["webp", "png", "as stored"])
def test_the_type_of_a_peers_image_is_what_its_bytes_are(make_program, peer, asked, content_type, magic):
    peer.mode = "mislabelled"
    client = make_program(DATA_SOURCES={"fern": entry(peer, IMAGE_FORMAT="webp")}).login()
    answer = client.get("/patient/api/get_dicom_raw",
                        params={"path": r"fern::orvanis::P_1001\0_preview.jpg", "format": asked})
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == content_type
    assert answer.content.startswith(magic)


UNENCRYPTED = "Die Verbindung zu {} ist unverschlüsselt: Zugangsdaten und Patientendaten gehen im Klartext über das Netz."


# 0.0.0.0 reaches this machine without being a loopback address, as a server elsewhere on the network would be.
@pytest.mark.parametrize("address, warned", [
    ("http://0.0.0.0:{port}", "0.0.0.0"),
    ("HTTP://0.0.0.0:{port}/", "0.0.0.0"),
    ("http://127.0.0.1:{port}", None),
    ("http://localhost:{port}", None),
], ids=["plain", "upper case", "loopback", "localhost"])
def test_plain_http_to_another_machine_works_but_warns_once_each_time(make_program, peer, address, warned):
    settings = entry(peer, BASE_URL=address.format(port=peer.port))
    program = make_program(DATA_SOURCES={"fern": settings})
    expected = [UNENCRYPTED.format(warned)] if warned else []
    wait_until(lambda: ("GET", "/api/health", {}, peer.api_key) in peer.calls(), "the health check")
    assert program.log.count("ist unverschlüsselt") == len(expected)
    admin = program.login()
    validated = admin.post("/admin/api/data_sources/validate/fern", json=settings).json()
    tested = admin.post("/admin/api/data_sources/test/fern", json=settings).json()
    assert (validated["valid"], validated["warnings"]) == (True, expected)
    assert (tested["success"], tested["warnings"]) == (True, expected)
    if warned:
        assert f"Datenquelle 'fern': {UNENCRYPTED.format(warned)}" in program.log


OVERFULL = "Remote Proxy 'fern' sandte 100000 Patienten, erfragt waren "


@measures_peak_memory
@pytest.mark.parametrize("query", ["", "Müller"], ids=["recent", "by name"])
def test_a_peer_that_lists_far_more_patients_than_asked_costs_only_the_rows_asked_for(make_program, peer, query):
    peer.mode = "overfull"
    peer.overfull_answer()
    program = make_program(DATA_SOURCES={"fern": entry(peer, TIMEOUT=30, PATIENT_LIST_CACHE_TTL=0)})
    # The peer's first rows are those that were asked for.
    check_search_of_an_overfull_list(program, query, OVERFULL,
                                     lambda row: row["source"] == "fern" and int(row["karteinummer"]) < 20050)


PATIENT = Person("Schulz", "Erika", date(1975, 8, 9), "K-31")


def test_a_peer_that_trickles_its_answer_leaves_every_search_with_the_other_archives_rows(make_program, peer,
                                                                                       tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(PATIENT)
    archive.database.close()
    program = make_program(DATA_SOURCES={
        "orvanis": archive.settings(),
        "fern": entry(peer, LABEL="Fernpraxis", TIMEOUT=2, STATUS_CACHE_TTL=0, PATIENT_LIST_CACHE_TTL=0),
    })
    client = program.login()
    assert "Fernpraxis: verbunden" in client.get("/patient/").text

    # Headers at once, then two bytes a second of a body that would take half a day.
    peer.mode = "trickle"

    def search(_):
        return client.get("/patient/", params={"q": "Schulz"}, headers={"X-Requested-With": "XMLHttpRequest"},
                          timeout=60)

    with ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(search, range(2)))
    for answer in answers:
        assert answer.status_code == 200, answer.text
        assert [(row["nachname"], row["source"]) for row in answer.json()] == [("Schulz", "orvanis")]
    assert "Fernpraxis: nicht verfügbar (Anfrage an " in client.get("/patient/").text
