"""An export of 20 radiographs as one PNG archive, beside the 20 single requests that fetch the same images; and an
export of 1 GiB of DICOM files, beside `zip` writing the same files."""

import http.client
import io
import json
import os
import subprocess
import time
import zipfile
from contextlib import closing
from datetime import date, datetime
from urllib.parse import quote

import numpy

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.program import Program

from .measuring import cookie_header, milliseconds, open_patient

COUNT = 20


def build_archive(folder):
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(Person("Export", "Erna", date(1960, 1, 1), "E-1"))
    for index in range(COUNT):
        pixels = radiographs.intraoral(tooth=11 + index % 8, seed=index, size=(1600, 1200))
        archive.add_recording(patient, f"r{index}.tif", radiographs.encode(pixels, "TIFF"),
                              taken=datetime(2025, 1, 1, 8, index))
    archive.database.close()
    return archive.settings()


def run(report, folder):
    with Program(folder / "data", DATA_SOURCES={"orvanis": build_archive(folder / "archive")}) as program:
        client = program.login()
        patient_id = open_patient(client, "Export")
        recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
        urls = ["/patient/api/get_dicom_raw?path=" + quote(r["orig"]) for r in recordings]
        images = [{"original": url, "label": f"Bild {n}"} for n, url in enumerate(urls)]
        cookie = cookie_header(client)

        with closing(http.client.HTTPConnection("127.0.0.1", program.port)) as connection:

            def fetch(method, path, body=None):
                headers = {"Cookie": cookie, "Content-Type": "application/json"}
                connection.request(method, path, body=body, headers=headers)
                answer = connection.getresponse()
                content = answer.read()
                assert answer.status == 200, content[:200]
                return content

            program.reset_peak()
            resident = program.status("VmRSS")
            export_body = json.dumps({"patient_id": patient_id, "images": images, "image_format": "png"})
            archive = fetch("POST", "/ausgabe/api/export-zip", export_body)
            growth = (program.status("VmHWM") - resident) / 1024
            with zipfile.ZipFile(io.BytesIO(archive)) as opened:
                assert len(opened.namelist()) == COUNT

            ours = milliseconds(lambda: fetch("POST", "/ausgabe/api/export-zip", export_body), repeat=3)
            singles = milliseconds(lambda: [fetch("GET", url + "&format=png") for url in urls], repeat=3)
        size = len(archive) / 1e6
        report.ratio(f"exporting {COUNT} radiographs as PNG, {size:.0f} MB", ours, singles, "ms",
                     f"{COUNT} single requests", at_most=1.5)
        report.ratio("memory added by that export", growth, 2 * size, "MB", "twice the archive", at_most=1, plus=100)

    export_a_gigabyte(report, folder)


LARGE_COUNT = 16


def linked_dicom_archive(folder, count, shape, seed):
    """`count` DICOM files of 12-bit noise of `shape` for one patient, linked to one file to spare the disk: the
    archive's settings and the files."""
    archive = OrvanisArchive(folder)
    patient = archive.add_patient(Person("Export", "Erna", date(1960, 1, 1), "E-1"))
    noise = numpy.random.default_rng(seed).integers(0, 4096, shape, dtype=numpy.uint16)
    archive.write_file(r"P_1\big.dcm", radiographs.dicom(noise))
    files = archive.share / "P_1"
    for index in range(count):
        os.link(files / "big.dcm", files / f"big{index}.dcm")
        archive.add_recording(patient, f"big{index}.dcm", taken=datetime(2025, 1, 1, 8, index))
    archive.database.close()
    return archive.settings(), [files / f"big{index}.dcm" for index in range(count)]


def export_a_gigabyte(report, folder):
    # Sixteen files of 64 MiB: 1 GiB that deflate shrinks a little.
    settings, files = linked_dicom_archive(folder / "large", LARGE_COUNT, (4096, 8192), 5)
    with Program(folder / "large-data", DATA_SOURCES={"orvanis": settings}) as program:
        client = program.login()
        patient_id = open_patient(client, "Export")
        recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
        images = [{"original": "/patient/api/get_dicom_raw?path=" + quote(r["orig"]), "label": f"Bild {n}"}
                  for n, r in enumerate(recordings)]
        body = json.dumps({"patient_id": patient_id, "images": images, "image_format": "dicom"})
        exported = folder / "export.zip"
        program.reset_peak()
        resident = program.status("VmRSS")
        started = time.perf_counter()
        with closing(http.client.HTTPConnection("127.0.0.1", program.port, timeout=600)) as connection:
            connection.request("POST", "/ausgabe/api/export-zip", body=body,
                               headers={"Cookie": cookie_header(client), "Content-Type": "application/json"})
            answer = connection.getresponse()
            assert answer.status == 200, answer.read(200)
            with exported.open("wb") as file:
                while piece := answer.read(1 << 20):
                    file.write(piece)
        ours = time.perf_counter() - started
        growth = (program.status("VmHWM") - resident) / 1024
    with zipfile.ZipFile(exported) as opened:
        assert len(opened.namelist()) == LARGE_COUNT
    exported.unlink()

    reference = folder / "reference.zip"
    started = time.perf_counter()
    subprocess.run(["zip", "-q", "-j", str(reference), *map(str, files)], check=True)
    theirs = time.perf_counter() - started
    reference.unlink()
    entry = files[0].stat().st_size / 2**20
    report.ratio(f"exporting {LARGE_COUNT} DICOM files of {entry:.0f} MiB, 1 GiB", ours, theirs, "s",
                 "zip writing the same files", at_most=1.5)
    report.ratio("memory added by that export", growth, entry, "MB", "one entry", at_most=1, plus=32)
