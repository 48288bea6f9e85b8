"""Searching a DBSWIN archive of 50,000 patients, reading one patient's recordings, and a gallery of thumbnails."""

import http.client
import json
import statistics
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta
from urllib.parse import quote

from samples import dbswin, radiographs
from tests.support.program import BUILD, Program

from .measuring import cookie_header, milliseconds, open_patient

PATIENTS = 50_000
# One patient in 500 has this name, so a search for it has about 100 hits.
RARE_NAME = "Krause"
# A gallery asks for this many thumbnails at once.
GALLERY = 6
ROUNDS = 5


def add_gallery_patient(archive, pnr, name, recordings, *, stored_previews):
    archive.sql(f"INSERT INTO patient (pnr, knr, pnname, pvname, gdate) VALUES ({pnr}, {pnr}, '{name}', 'Erika', "
                "DATE '1980-02-03');")
    pixels = radiographs.intraoral(36, 1, size=(400, 300))
    image = radiographs.encode(pixels, "TIFF")
    preview = dbswin.small_jpeg(pixels) if stored_previews else None
    taken = datetime(2024, 5, 6, 9, 30)
    for index in range(recordings):
        archive.add_recording(str(pnr), image, taken=taken - timedelta(days=index), preview=preview)


def thumbnail_time(port, cookie, path):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    try:
        started = time.perf_counter()
        connection.request("GET", "/patient/api/thumbnail?path=" + quote(path), headers={"Cookie": cookie})
        answer = connection.getresponse()
        assert answer.status == 200 and answer.getheader("Content-Type") == "image/jpeg" and answer.read()
        return (time.perf_counter() - started) * 1000
    finally:
        connection.close()


def measure_gallery(report, program, name, stored_previews):
    """One thumbnail asked alone, then galleries of six asked at once: the slowest of all their thumbnails. A stored
    thumbnail is read from the database at every request; one drawn from its file is drawn once, so each gallery of
    those asks for six others."""
    client = program.login()
    open_patient(client, name)
    cookie = cookie_header(client)
    recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    paths = [recording["path"] for recording in recordings]
    with ThreadPoolExecutor(GALLERY) as pool:
        if stored_previews:
            alone = milliseconds(lambda: thumbnail_time(program.port, cookie, paths[0]), repeat=GALLERY * ROUNDS)
            galleries = [paths[:GALLERY]] * (ROUNDS * 4)
        else:
            alone = statistics.median(thumbnail_time(program.port, cookie, path) for path in paths[:GALLERY])
            galleries = [paths[start:start + GALLERY] for start in range(GALLERY, len(paths), GALLERY)]
        slowest = max(max(pool.map(lambda path: thumbnail_time(program.port, cookie, path), gallery))
                      for gallery in galleries)
    kind = "stored in the database" if stored_previews else "drawn from their files"
    report.ratio(f"{GALLERY} thumbnails {kind} asked at once, the slowest of {len(galleries)} galleries", slowest,
                 alone, "ms", "one asked alone", at_most=4)


def run(report, folder):
    archive = dbswin.DbswinArchive(folder / "archive")
    archive.add_numbered_patients(1, PATIENTS, last_name=f"IIF(MOD(:i, 500) = 0, '{RARE_NAME}', 'Patient' || :i)",
                                  birthday="DATEADD(MOD(:i, 25000) DAY TO DATE '1940-01-01')")
    image = radiographs.encode(radiographs.intraoral(36, 1, size=(400, 300)), "TIFF")
    (archive.practice_folder / "XrayImg" / "B7.XTF").write_bytes(image)
    taken = datetime(2024, 5, 6, 9, 30)
    for index in range(12):
        archive.add_recording("7", image, taken=taken - timedelta(days=index), subtyp=60, sekobjekte=b"14,15",
                              sidecar="1=Invert" if index % 2 else None)

    add_gallery_patient(archive, PATIENTS + 1, "Galerie", GALLERY, stored_previews=True)
    add_gallery_patient(archive, PATIENTS + 2, "Zeichnung", GALLERY * (ROUNDS + 1), stored_previews=False)

    settings = archive.settings(EMBEDDED_COPY_DIR="")
    times = json.loads(subprocess.check_output([BUILD / "dbswin_timings", json.dumps(settings), RARE_NAME, "7"]))
    report.ratio(f"search with {times['hits']} hits in {PATIENTS:,} patients", times["search"], times["bare_search"],
                 "ms", "connection and SQL", at_most=1.3, plus=5)
    report.ratio(f"details with {times['recordings']} recordings", times["details"], times["bare_details"], "ms",
                 "connection and SQL", at_most=1.3, plus=5)

    with Program(folder / "data", DATA_SOURCES={"dbswin": settings}) as program:
        measure_gallery(report, program, "Galerie", stored_previews=True)
        measure_gallery(report, program, "Zeichnung", stored_previews=False)
