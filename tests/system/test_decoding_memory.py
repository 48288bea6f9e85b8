"""Images that would take much memory to decode: refused before decoding when uploaded, shared out when stored."""

import http.client
import io
import json
import re
import select
import socket
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from datetime import date
from pathlib import Path
from urllib.parse import quote, urlencode

import numpy as np
import pydicom
import pytest
from PIL import Image
from pydicom.uid import DeflatedExplicitVRLittleEndian, ExplicitVRLittleEndian, JPEGLSLossless

from samples import dbswin, radiographs
from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import Person
from tests.support.program import measures_peak_memory, wait_until

PATIENT = Person("Schulz", "Erika", date(1975, 8, 9), "K-31")
TOO_LARGE = "Das Bild ist mit 12000 x 9000 Bildpunkten zu groß: Angenommen werden höchstens 100 Megapixel."
NOT_CREDIBLE = ("Die Datei ist als Bild nicht glaubwürdig: Sie gäbe mehr als das 1000-Fache ihrer Größe an Bildpunkten "
                "und wird nicht angenommen.")



def budget_for_one_login(share_mb):
    """The decoding budget in which one piece of a login's work may take `share_mb` MiB: three quarters of it.
    A login whose answers hold some already is kept to half of it, or less."""
    return share_mb * 4 // 3

def png(mode, size):
    buffer = io.BytesIO()
    Image.new(mode, size).save(buffer, "PNG")
    return buffer.getvalue()


def deflated_dicom(pixels):
    return radiographs.dicom(pixels, PATIENT, transfer_syntax=DeflatedExplicitVRLittleEndian)


@pytest.fixture
def archive(tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(PATIENT)
    return archive


def converted_at_once(program, client, paths, image_format):
    """Each image asked as `image_format` on a connection of its own, all at the same time."""
    def convert(path):
        own = program.client()
        own.cookies.update(client.cookies)
        return own.get("/patient/api/get_dicom_raw", params={"path": path, "format": image_format})

    with ThreadPoolExecutor(len(paths)) as pool:
        return list(pool.map(convert, paths))


def selected_client(program):
    """A logged-in client with the patient selected, and the patient's id that the pages send with an upload."""
    client = program.login()
    row = client.search("Schulz")[0]
    client.open_patient(row)
    return client, row["id"]


def selected_recordings(program):
    """A logged-in client with the patient selected, and the paths of the patient's recordings."""
    client, _ = selected_client(program)
    records = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    return client, [record["orig"] for record in records]


def test_an_upload_that_would_expand_beyond_reason_is_refused_before_it_is_decoded(make_program, archive):
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    client, patient_id = selected_client(program)
    peak_before = program.status("VmHWM")
    for name, content, message in [
        ("gross.png", png("L", (12000, 9000)), TOO_LARGE),
        ("zweifarbig.png", png("1", (9000, 9000)), NOT_CREDIBLE),
        ("gepackt.dcm", deflated_dicom(np.zeros((10000, 10000), np.uint8)), NOT_CREDIBLE),
    ]:
        answer = client.post("/aufnahme/api/upload", files={"file": (name, content)},
                             data={"patient_id": patient_id})
        assert (answer.status_code, answer.json()) == (400, {"error": "image_too_large", "message": message}), name
    assert program.status("VmHWM") - peak_before < 64 << 10
    assert not any(archive.import_folder.rglob("*.dcm"))

    # A scan of many frames is judged by its frames, however many pixels they hold together.
    volume = radiographs.dicom(np.zeros((300, 640, 640), np.uint8), PATIENT)
    answer = client.post("/aufnahme/api/upload", files={"file": ("scan.dcm", volume)},
                         data={"patient_id": patient_id})
    assert (answer.status_code, answer.json()["status"]) == (200, "saved"), answer.text


def noise_tiff(rows, columns, seed):
    """The hardest picture for a lossy encoder, which keeps the most of it."""
    buffer = io.BytesIO()
    Image.fromarray(np.random.default_rng(seed).integers(0, 256, (rows, columns), np.uint8)).save(buffer, "TIFF")
    return buffer.getvalue()


@measures_peak_memory
def test_conversions_at_once_stay_within_the_budget_with_what_their_encoders_hold(make_program, archive):
    # Each takes some 200 MB to turn into WebP with the encoder's defaults; the budget admits about three at a time.
    budget_mb = 256
    for number in range(4):
        archive.add_recording(1, f"bild{number}.tif", noise_tiff(3000, 3000, number))
        archive.add_recording(1, f"aufnahme{number}.dcm", deflated_dicom(
            np.random.default_rng(number).integers(0, 4096, (2400, 3600), np.uint16)))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    assert f"Speicher zum Dekodieren von Bildern: {budget_for_one_login(budget_mb)} MiB" in program.log
    client, paths = selected_recordings(program)
    assert len(paths) == 8
    peak_before = program.status("VmHWM")

    answers = converted_at_once(program, client, paths, "webp")
    converted = [answer for answer in answers if answer.status_code == 200]
    assert converted and all(Image.open(io.BytesIO(answer.content)).format == "WEBP" for answer in converted)
    assert all(answer.status_code == 503 for answer in answers if answer.status_code != 200)
    # Beyond the budget only what is not decoding: the answers on their way out, buffers, stacks.
    assert program.status("VmHWM") - peak_before < (budget_mb + 128) << 10


def unread_conversions(program, client, paths, image_format):
    """Each image asked as `image_format` on a connection of its own, whose answer nobody reads for now."""
    cookies = "; ".join(f"{name}={value}" for name, value in client.cookies.items())
    connections = []
    for path in paths:
        connection = socket.socket()
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        connection.settimeout(60)
        connection.connect(("127.0.0.1", program.port))
        target = "/patient/api/get_dicom_raw?" + urlencode({"path": path, "format": image_format})
        connection.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookies}\r\n\r\n".encode())
        connections.append(connection)
    return connections


@measures_peak_memory
@pytest.mark.parametrize("name, image_format, picture, budget_mb", [
    # 8-bit noise as PNG from a picture, made with some 121 MiB.
    ("rauschen.tif", "png", lambda: noise_tiff(6000, 6000, 0), 128),
    # 12-bit noise in 16 as TIFF through the DICOM rendering, beside the inflated data set: some 258 MiB.
    ("rauschen.dcm", "tif", lambda: deflated_dicom(np.random.default_rng(0).integers(0, 4096, (6000, 6000), np.uint16)),
     300),
])
def test_converted_images_stay_in_the_budget_until_a_slow_reader_has_them(make_program, archive, name, image_format,
                                                                          picture, budget_mb):
    # Each answer is a file of some 36 MB or more, which noise keeps at its size; the conversion's peak is several
    # times that, so the budget has room for one conversion and its answer, and no more.
    content = picture()
    for number in range(8):
        archive.add_recording(1, f"{number}{name}", content)
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    client, paths = selected_recordings(program)
    assert len(paths) == 8
    peak_before = program.status("VmHWM")

    connections = unread_conversions(program, client, paths, image_format)
    wait_until(lambda: len(select.select(connections, [], [], 0)[0]) == len(connections), "every answer to begin")
    # The answers that wait for their readers count in the budget, so the conversions beyond it wait, then give up.
    assert program.status("VmHWM") - peak_before < (budget_mb + 128) << 10
    answers = [http.client.HTTPResponse(connection) for connection in connections]
    for answer in answers:
        answer.begin()
    assert 200 in [answer.status for answer in answers]
    assert all(answer.status in (200, 503) for answer in answers)

    # An answer whose reader has gone gives its room back once the server finds the reader gone, and so does one
    # that has been read. Until then a conversion beyond the login's share is refused at once.
    for answer, connection in zip(answers, connections):
        answer.close()
        connection.close()

    def converted_in_full():
        answers = converted_at_once(program, client, paths[:3], image_format)
        assert all(answer.status_code in (200, 503) for answer in answers)
        return answers if all(answer.status_code == 200 for answer in answers) else None

    answers = wait_until(converted_in_full, "the room of the closed answers to come back")
    assert all(Image.open(io.BytesIO(answer.content)).size == (6000, 6000) for answer in answers)
    assert program.status("VmHWM") - peak_before < (budget_mb + 128) << 10


def test_images_decoded_at_once_share_one_memory_budget(make_program, archive):
    # Each of them takes about 320 MB to turn into a JPEG; together they would take several gigabytes.
    content = deflated_dicom(np.full((8000, 8000), 3000, np.uint16))
    for number in range(20):
        archive.add_recording(1, f"{number}.dcm", content)
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    budget = int(re.search(r"Speicher zum Dekodieren von Bildern: (\d+) MiB", program.log)[1]) << 10
    client, paths = selected_recordings(program)
    assert len(paths) == 20
    peak_before = program.status("VmHWM")

    answers = converted_at_once(program, client, paths, "jpg")
    # Work that finds no room in time is told to come back; on a slow machine some may.
    converted = [answer for answer in answers if answer.status_code == 200]
    assert converted and all(answer.headers["Content-Type"] == "image/jpeg" for answer in converted)
    assert all(answer.status_code == 503 and "Retry-After" in answer.headers for answer in answers
               if answer.status_code != 200)
    assert program.status("VmHWM") - peak_before < budget


def serving_one_recording(make_program, archive, name, content, budget_mb=None):
    """The program serving `content` as the patient's one recording, its logged-in client and the recording's path."""
    archive.add_recording(1, name, content)
    archive.database.close()
    server = {"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)} if budget_mb else {}
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, SERVER=server)
    client, paths = selected_recordings(program)
    return program, client, paths[0]


def noise_jpeg(rows, columns):
    buffer = io.BytesIO()
    Image.fromarray(np.random.default_rng(1).integers(0, 256, (rows, columns, 3), np.uint8)).save(buffer, "JPEG")
    return buffer.getvalue()


@measures_peak_memory
@pytest.mark.parametrize("budget_mb, image_format, status", [
    # Decoded 48 MB, and 168 MB with its PNG on the way: beyond what one login may hold it is refused without
    # waiting, though the whole budget of 200 MiB would hold it, so that a quarter stays for the others.
    (150, "png", 413),
    # The DICOM file is made from that PNG, which stays until the file is made; before, it waited on itself.
    (150, "dicom", 413),
    (256, "dicom", 200),
])
def test_a_request_that_needs_more_than_one_login_may_hold_is_refused_at_once(make_program, archive, budget_mb,
                                                                       image_format, status):
    program, client, path = serving_one_recording(make_program, archive, "farbe.jpg", noise_jpeg(4000, 4000),
                                                  budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": image_format})
    assert answer.status_code == status, answer.text[:300]
    if status == 413:
        assert answer.json() == {"error": "image_too_large", "message": (
            "Das Bild ist zu groß, um es auf diesem Server zu verarbeiten: Es bräuchte 161 MiB Arbeitsspeicher, "
            f"zum Dekodieren stehen {budget_mb} MiB bereit.")}
    else:
        assert pydicom.dcmread(io.BytesIO(answer.content)).pixel_array.shape == (4000, 4000, 3)
    assert program.status("VmHWM") - before < (budget_mb + 32) << 10


@measures_peak_memory
def test_a_large_detailed_picture_is_answered_as_webp_within_the_budget(make_program, archive):
    # So many macroblocks of noise need more than the encoder's first partition holds for their modes. Decoded
    # 484 MiB, with the WebP encoder's pictures some 1,290 MiB.
    budget_mb = 1400
    program, client, path = serving_one_recording(make_program, archive, "farbe.jpg", noise_jpeg(13000, 13000),
                                                  budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "webp"}, timeout=600)
    assert answer.status_code == 200, answer.text[:300]
    assert Image.open(io.BytesIO(answer.content)).size == (13000, 13000)
    assert program.status("VmHWM") - before < budget_mb << 10


@measures_peak_memory
@pytest.mark.parametrize("budget_mb, status", [(200, 413), (400, 200)])
def test_a_deflated_series_is_shown_within_the_budget_with_its_inflated_frames(make_program, archive, budget_mb,
                                                                              status):
    # 160 MiB once inflated, beside which the picture is rendered from its frames: together some 260 MiB or more,
    # as the frames whose range is measured side by side grow with the cores.
    program, client, path = serving_one_recording(make_program, archive, "serie.dcm", deflated_dicom(
        np.zeros((20, 2048, 2048), np.uint16)), budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "webp"})
    assert answer.status_code == status, answer.text[:300]
    if status == 413:
        assert answer.json()["error"] == "image_too_large"
        assert answer.json()["message"].startswith("Das Bild ist zu groß, um es auf diesem Server zu verarbeiten")
    else:
        assert Image.open(io.BytesIO(answer.content)).size == (2048, 2048)
    assert program.status("VmHWM") - before < (budget_mb + 32) << 10


def sparse_volume(frames, rows, columns):
    """Almost empty frames that a deflated file keeps small, far under the credibility bound of uploads."""
    return (np.random.default_rng(0).random((frames, rows, columns)) < 0.002).astype(np.uint8)


@measures_peak_memory
@pytest.mark.parametrize("budget_mb, status", [(300, 400), (400, 200)])
def test_an_upload_is_checked_and_stored_within_the_budget(make_program, archive, budget_mb, status):
    # 160 MiB of samples, inflated to be checked and then again to be stored beside the file written: 324 MiB.
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    client, patient_id = selected_client(program)
    content = deflated_dicom(sparse_volume(40, 2048, 2048))
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.post("/aufnahme/api/upload", files={"file": ("scan.dcm", content)},
                         data={"patient_id": patient_id})
    assert answer.status_code == status, answer.text[:300]
    if status == 400:
        assert answer.json() == {"error": "image_too_large", "message": (
            "Das Bild ist zu groß, um es auf diesem Server zu verarbeiten: Es bräuchte 324 MiB Arbeitsspeicher, "
            f"zum Dekodieren stehen {budget_mb} MiB bereit.")}
        assert not any(archive.import_folder.rglob("*.dcm"))
    else:
        assert len(list(archive.import_folder.rglob("*.dcm"))) == 1
    assert program.status("VmHWM") - before < (budget_mb + 32) << 10


@measures_peak_memory
def test_lossless_repacks_at_once_stay_within_the_budget(make_program, archive):
    # 160 MiB of 12-bit noise, which JPEG-LS keeps at 128 MiB: a repack holds some 430 MiB and is admitted with 580.
    budget_mb = 700
    program, client, path = serving_one_recording(make_program, archive, "volumen.dcm", radiographs.dicom(
        np.random.default_rng(0).integers(0, 4096, (20, 2048, 2048), np.uint16), PATIENT), budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    def repack(_):
        own = program.client()
        own.cookies.update(client.cookies)
        return own.get("/patient/api/get_dicom_raw", params={"path": path, "format": "dicom", "variant": "lossless"})

    with ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(repack, range(3)))
    assert [answer.status_code for answer in answers] == [200] * 3
    syntaxes = {pydicom.dcmread(io.BytesIO(answer.content)).file_meta.TransferSyntaxUID for answer in answers}
    assert syntaxes <= {JPEGLSLossless, ExplicitVRLittleEndian} and JPEGLSLossless in syntaxes
    assert program.status("VmHWM") - before < (budget_mb + 64) << 10


def server_side_state(program, connection):
    """The TCP state of the server's end of `connection`: "01" while it is established."""
    port = connection.getsockname()[1]
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        local, remote, state = line.split()[1:4]
        if int(local.split(":")[1], 16) == program.port and int(remote.split(":")[1], 16) == port:
            return state
    return None


def read_answer(connection):
    answer = http.client.HTTPResponse(connection)
    answer.begin()
    return answer.status, answer.read()


def read_answer_cut_short(connection):
    """The status, and the body if it came whole."""
    answer = http.client.HTTPResponse(connection)
    answer.begin()
    try:
        return answer.status, answer.read()
    except http.client.IncompleteRead:
        return answer.status, None


def processor_time_stops(program, quiet_seconds=0.5):
    """A condition for wait_until: the program has used no processor time for `quiet_seconds`, so that all that it
    was asked is answered or waits."""
    last = {}

    def condition():
        fields = Path(f"/proc/{program.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        now = time.monotonic()
        if last.get("ticks") != ticks:
            last.update(ticks=ticks, since=now)
        return now - last["since"] >= quiet_seconds
    return condition


@measures_peak_memory
def test_a_login_whose_answers_are_not_read_holds_only_its_share_of_the_budget(make_program, archive):
    # Each noise PNG of 4 MB is made with some 14 MB; 96 of them unread would hold 384 MB. The other login's
    # panoramic radiograph needs 21 MB, more than any of them, so it finds no room in a budget that they have filled.
    budget_mb = 256
    for number in range(8):
        archive.add_recording(1, f"bild{number}.tif", noise_tiff(2000, 2000, number))
    # A panoramic radiograph, as the viewer asks for it.
    archive.add_recording(1, "panorama.dcm", deflated_dicom(
        np.random.default_rng(9).integers(0, 4096, (1500, 3000), np.uint16)))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    attacker, _ = selected_client(program)
    records = attacker.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    pictures = [record["orig"] for record in records if record["orig"].endswith(".tif")]
    panorama = next(record["orig"] for record in records if record["orig"].endswith(".dcm"))
    program.add_user("zweite")
    other = program.login("zweite", "geheim")
    other.open_patient(other.search("Schulz")[0])
    peak_before = program.status("VmHWM")

    connections = unread_conversions(program, attacker, pictures * 12, "png")
    wait_until(lambda: select.select(connections, [], [], 0)[0], "the answers to begin")
    wait_until(processor_time_stops(program), "the attacker's requests to be answered or to wait")
    # Well before the attacker's waiting requests give up, which would free nothing of what their answers hold.
    answer = other.get("/patient/api/get_dicom_raw", params={"path": panorama, "format": "webp"}, timeout=15)
    assert answer.status_code == 200, answer.text[:300]
    assert Image.open(io.BytesIO(answer.content)).size == (3000, 1500)
    # The unread answers were whole, so the other login did not wait until they were cut off.
    statuses = [read_answer(connection) for connection in connections]
    assert {status for status, _ in statuses} <= {200, 503}
    assert all(Image.open(io.BytesIO(body)).size == (2000, 2000) for status, body in statuses if status == 200)
    assert program.status("VmHWM") - peak_before < (budget_mb + 128) << 10


@pytest.mark.parametrize("image_format", [
    "png",  # a converted answer, written from memory
    "dicom",  # the original file, which the kernel sends
])
def test_a_connection_that_takes_no_byte_of_its_answer_for_15_seconds_is_closed(make_program, archive,
                                                                              image_format):
    program, client, path = serving_one_recording(make_program, archive, "rauschen.dcm", radiographs.dicom(
        np.random.default_rng(0).integers(0, 4096, (3000, 6000), np.uint16), PATIENT))

    [connection] = unread_conversions(program, client, [path], image_format)
    wait_until(lambda: select.select([connection], [], [], 0)[0], "the answer to begin")
    # The server would have waited 60 seconds before.
    wait_until(lambda: server_side_state(program, connection) != "01", "the server to give up", timeout=40)
    status, body = read_answer_cut_short(connection)
    assert status == 200 and body is None


REFUSED = re.compile(r"Das Bild ist zu groß, um es auf diesem Server zu verarbeiten: Es bräuchte (\d+) MiB "
                     r"Arbeitsspeicher, zum Dekodieren stehen (\d+) MiB bereit\.")


def serving_dbswin(make_program, tmp_path, pictures, budget_mb):
    """The program serving `pictures` as X-ray images of one DBSWIN patient, its practice software's client and the
    images' references."""
    archive = dbswin.DbswinArchive(tmp_path / "dbswin")
    number = archive.add_patient(PATIENT)
    references = ["dbswin::" + archive.add_recording(number, content).orig for content in pictures]
    program = make_program(DATA_SOURCES={"dbswin": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    wait_until(lambda: "Datenquelle DBSWIN verbunden." in program.log, "the archive to connect")
    return program, program.api_client(), references


def deep_dicom(rows, columns, seed=0):
    return radiographs.dicom(np.random.default_rng(seed).integers(0, 4096, (rows, columns), np.uint16), PATIENT)


@measures_peak_memory
@pytest.mark.parametrize("picture, image_format, budget_mb, needed_mb", [
    # 48 MB of colour noise, 161 MiB with its PNG on the way.
    (lambda: noise_jpeg(4000, 4000), "png", 150, 161),
    (lambda: noise_jpeg(4000, 4000), "png", 256, None),
    # 12 bits in 16 rendered to grey (48 MB with the samples), made colour for the JPEG encoder (48 MB), and room for
    # a file of two and a half times that colour: 206 MiB.
    (lambda: deep_dicom(4000, 4000), "jpg", 64, 206),
    (lambda: deep_dicom(4000, 4000), "jpg", 256, None),
])
def test_a_dbswin_conversion_is_admitted_by_its_peak(make_program, tmp_path, picture, image_format, budget_mb,
                                                     needed_mb):
    program, pvs, [path] = serving_dbswin(make_program, tmp_path, [picture()], budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = pvs.get("/vdds/api/media/image", params={"path": path, "format": image_format})
    assert answer.status_code == (413 if needed_mb else 200), answer.text[:300]
    if needed_mb:
        assert tuple(map(int, REFUSED.search(answer.text).groups())) == (needed_mb, budget_mb)
        # Refused before a pixel was decoded.
        assert program.status("VmHWM") - before < 16 << 10
    else:
        assert Image.open(io.BytesIO(answer.content)).size == (4000, 4000)
        assert program.status("VmHWM") - before < (budget_mb + 32) << 10


@measures_peak_memory
def test_bulk_thumbnails_are_made_one_at_a_time_each_within_the_budget(make_program, tmp_path):
    # A deep radiograph is shrunk from its samples and its picture, three bytes a pixel: 26 MiB for those of
    # 3000 x 3000, and for the one of 6000 x 6000 more than the budget.
    budget_mb = 64
    pictures = [deep_dicom(3000, 3000, n) for n in range(4)] + [deep_dicom(6000, 6000)]
    program, pvs, paths = serving_dbswin(make_program, tmp_path, pictures, budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = pvs.post("/vdds/api/media/thumbnails",
                      json={"items": [{"mmoid": str(n), "path": path} for n, path in enumerate(paths)]})
    assert answer.status_code == 200
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        manifest = json.loads(archive.read("manifest.json"))
        assert manifest["files"] == {str(n): f"{n}.jpg" for n in range(4)}
        assert all(max(Image.open(archive.open(f"{n}.jpg")).size) == 300 for n in range(4))
    assert list(manifest["errors"]) == ["4"] and REFUSED.fullmatch(manifest["errors"]["4"])
    assert program.status("VmHWM") - before < (budget_mb + 32) << 10


@measures_peak_memory
@pytest.mark.parametrize("budget_mb, status", [
    # 160 MiB of samples: beyond the budget by themselves, and beside the inflated file that they are read from.
    (128, 413),
    (256, 413),
    (400, 200),
])
def test_a_volume_is_admitted_by_its_peak_before_it_is_read(make_program, archive, budget_mb, status):
    path = "orvanis::" + archive.add_recording(1, "dvt.dcm", deflated_dicom(sparse_volume(40, 2048, 2048)),
                                               kind=VOLUME).path
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    client, _ = selected_client(program)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.get("/patient/api/volume/slice", params={"path": path, "axis": "axial", "index": "20"})
    assert answer.status_code == status, answer.text[:300]
    if status == 413:
        needed, offered = map(int, REFUSED.search(answer.text).groups())
        assert (needed, offered) == (320, budget_mb)
        # Only its header was read, which a deflated file gives in a piece of at most 16 MiB.
        assert program.status("VmHWM") - before < 32 << 10
    else:
        assert Image.open(io.BytesIO(answer.content)).size == (2048, 2048)
        assert program.status("VmHWM") - before < (budget_mb + 32) << 10


def test_an_export_waits_for_the_memory_that_its_own_login_holds(make_program, archive):
    # The login's unread answers fill its share of the budget, and as many of its requests as may wait for it do, so
    # the images of its export are refused as busy at once for now. The export waits for its turn and holds them all.
    # Each picture takes some 30 MiB to become a PNG of 9 MB, so two answers fill the login's share of half the budget,
    # 42 MiB. The server cuts off an answer whose reader has taken nothing for 15 seconds, which gives its room back:
    # few answers fill the share long before that, on a slow machine too.
    budget_mb = 64
    for number in range(8):
        archive.add_recording(1, f"bild{number}.tif", noise_tiff(3000, 3000, number))
    for number in range(4):
        archive.add_recording(1, f"export{number}.tif", noise_tiff(3000, 3000, 20 + number))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()},
                           SERVER={"DECODING_MEMORY_MB": budget_for_one_login(budget_mb)})
    client, patient_id = selected_client(program)
    records = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    pictures = [record["orig"] for record in records if "bild" in record["orig"]]
    exported = [record["orig"] for record in records if "export" in record["orig"]]
    images = [{"original": "/patient/api/get_dicom_raw?path=" + quote(path), "label": f"Export {number}"}
              for number, path in enumerate(exported)]

    # Each answer stays in the budget while it waits for its reader. They are asked for one by one until one finds no
    # room and waits, and three more wait beside it.
    connections = []
    for path in pictures:
        connections += unread_conversions(program, client, [path], "png")
        wait_until(processor_time_stops(program), "the answer to begin or to wait")
        if not select.select(connections[-1:], [], [], 0)[0]:
            break
    connections += unread_conversions(program, client, pictures[len(connections):][:3], "png")
    assert len(connections) < len(pictures), "the share is full"
    wait_until(processor_time_stops(program), "the other requests to wait for room")
    with ThreadPoolExecutor(1) as pool:
        export = pool.submit(client.post, "/ausgabe/api/export-zip",
                             json={"patient_id": patient_id, "images": images, "image_format": "png"})
        wait_until(lambda: "wartet, bis der Server wieder Platz hat" in program.log or export.done(),
                   "the export to wait for its turn")
        for connection in connections:
            read_answer_cut_short(connection)
            connection.close()
        answer = export.result()
    assert answer.status_code == 200, answer.text[:300]
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive_file:
        assert archive_file.namelist() == [f"00{number + 1}_Export_{number}.png" for number in range(4)]
        for name, path in zip(archive_file.namelist(), exported):
            direct = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "png"})
            assert archive_file.read(name) == direct.content
