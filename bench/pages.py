"""Pages, a stored image and a small JSON route, with their guards, over plain HTTP beside nginx."""

import http.client
import os
import re
import subprocess
from contextlib import closing
from pathlib import Path

from samples.orvanis import build_sample
from tests.support.program import Program

from .measuring import cookie_header, milliseconds, nginx, open_patient

WRK_SECONDS = 3


def download_time(url, cookie=""):
    command = ["curl", "-sS", "--noproxy", "*", "-o", os.devnull, "-H", f"Cookie: {cookie}", "-w", "%{http_code}", url]
    return milliseconds(lambda: subprocess.check_output(command) == b"200" or exit(f"{url} failed"))


def requests_per_second(url, cookie=""):
    output = subprocess.check_output(["wrk", "-t2", "-c32", f"-d{WRK_SECONDS}s", "-H", f"Cookie: {cookie}", url], text=True)
    assert "Non-2xx" not in output, output
    return float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))


def measure_pages(report, program, client):
    headers = {"Cookie": cookie_header(client)}
    with closing(http.client.HTTPConnection("127.0.0.1", program.port)) as connection:

        def get(page):
            connection.request("GET", page, headers=headers)
            answer = connection.getresponse()
            assert answer.status == 200 and answer.read()

        for page in ("/", "/patient/", "/untersuchung/"):
            report.limit(f"page {page}, answered", milliseconds(lambda: get(page), repeat=500), "ms", at_most=2)


def measure_image(report, program, client, folder, share):
    recording = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"][0]
    stored = recording["orig"].split("::", 1)[1].replace("\\", "/")
    ours = download_time(f"{program.url}/patient/api/get_dicom_raw?path={recording['orig']}", cookie_header(client))
    with nginx(folder, share) as url:
        reference = download_time(f"{url}/{stored}")
    size = (share / stored).stat().st_size / 1e6
    report.ratio(f"a stored image of {size:.1f} MB, as it is", ours, reference, "ms", "nginx", at_most=1.5)


def measure_json_route(report, program, client, folder):
    route = "/api/info-settings"
    body = client.get(route).content
    (folder / "web").mkdir()
    (folder / "web" / "info.json").write_bytes(body)
    ours = requests_per_second(program.url + route, cookie_header(client))
    with nginx(folder, folder / "web") as url:
        reference = requests_per_second(url + "/info.json")
    report.ratio(f"{route} behind the login, {len(body)} bytes", ours, reference, "requests/s", "nginx, a file",
                 at_least=0.2)


def run(report, folder):
    (folder / "archive").mkdir()
    entry = build_sample(folder / "archive")
    with Program(folder / "data", DATA_SOURCES={"orvanis": entry}) as program:
        client = program.login()
        open_patient(client, "Müller")
        measure_pages(report, program, client)
        measure_image(report, program, client, folder, Path(entry["BASE_PATH"]))
        measure_json_route(report, program, client, folder)
