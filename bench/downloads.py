"""A stored DICOM file of 8 MB downloaded as it is, over plain HTTP and over HTTPS, beside nginx serving the file."""

import statistics
import subprocess
from pathlib import Path

import numpy as np

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import people
from tests.support.program import Program

from .measuring import cookie_header, nginx, open_patient

DOWNLOADS = 41


def download_times(url, size, cookie="", ca_file=None):
    """The median time of the downloads after the first, all over one connection of one client."""
    command = ["curl", "-sS", "--noproxy", "*", "-H", f"Cookie: {cookie}", "-w", "%{http_code} %{size_download} "
               "%{time_total}\\n"]
    if ca_file:
        command += ["--cacert", ca_file]
    for _ in range(DOWNLOADS):
        command += ["-o", "/dev/null", url]
    lines = subprocess.check_output(command, text=True).split()
    answers = [lines[i:i + 3] for i in range(0, len(lines), 3)]
    assert all(status == "200" and int(length) == size for status, length, _ in answers), answers[:3]
    return statistics.median(float(seconds) * 1000 for _, _, seconds in answers[1:])


def ours(folder, archive, person, tls):
    with Program(folder / f"data-{'https' if tls else 'http'}", DATA_SOURCES={"orvanis": archive.settings()},
                 SSL={"ENABLED": tls}) as program:
        client = program.login()
        open_patient(client, person.last_name)
        recording = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"][0]
        url = f"{program.url}/patient/api/get_dicom_raw?path={recording['orig']}"
        stored = archive.share.joinpath(*recording["orig"].split("::", 1)[1].split("\\"))
        return download_times(url, stored.stat().st_size, cookie_header(client), program.ca_file if tls else None), \
            stored, program.ca_file


def run(report, folder):
    archive = OrvanisArchive(folder / "archive")
    person = people(1)[0]
    patient = archive.add_patient(person)
    pixels = np.random.default_rng(8).integers(0, 4096, (2048, 2048), dtype=np.uint16)
    archive.add_recording(patient, "Aufnahme.dcm", radiographs.dicom(pixels, person))

    plain, stored, _ = ours(folder, archive, person, tls=False)
    secure, _, ca_file = ours(folder, archive, person, tls=True)
    size = stored.stat().st_size
    relative = stored.relative_to(archive.share).as_posix()
    with nginx(folder, archive.share) as url:
        plain_reference = download_times(f"{url}/{relative}", size)
    with nginx(folder, archive.share, ca_file.parent) as url:
        secure_reference = download_times(f"{url}/{relative}", size, ca_file=ca_file)
    report.ratio(f"a stored DICOM file of {size / 1e6:.1f} MB as it is, plain HTTP", plain, plain_reference, "ms",
                 "nginx", at_most=1.25)
    report.ratio("the same over HTTPS", secure, secure_reference, "ms", "nginx", at_most=1.5)
