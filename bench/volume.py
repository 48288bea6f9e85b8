"""Volume views on 400 x 400 x 400 16-bit samples, beside numpy with Pillow and a plain read of the file.

The slices come from a noisy cone-beam CT, where every pixel inside the window differs from its neighbours, and from a
scan of a jaw over the whole 16-bit range, with its own window and without; the other views from a smooth ramp."""

import http.client
import io
import json
import os
import subprocess
from contextlib import closing
from urllib.parse import urlencode

import numpy as np
from PIL import Image

from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import people
from tests.support import volumes
from tests.support.program import BUILD, Program

from .measuring import cookie_header, milliseconds

AXES = ("axial", "coronal", "sagittal")
# The view's window when the request names none.
DEFAULT_WINDOW = (1900, 3200, 600)
JAW_WINDOW = (30720, 57344)
CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


def png(values):
    out = io.BytesIO()
    Image.fromarray(values).save(out, "PNG")
    return out.getvalue()


def slices_over_http(folder, stored, window):
    """The median of 40 warm requests for each axis, on one connection, as a viewer scrolling a volume makes them."""
    archive = OrvanisArchive(folder / "archive")
    patient = archive.add_patient(people(1)[0])
    ref = "orvanis::" + archive.add_recording(patient, "jaw.dcm", stored.read_bytes(), kind=VOLUME).path
    times = {}
    with Program(folder / "data", DATA_SOURCES={"orvanis": archive.settings()}) as program:
        headers = {"Cookie": cookie_header(program.login())}
        with closing(http.client.HTTPConnection("127.0.0.1", program.port)) as connection:
            for axis in AXES:
                query = urlencode({"path": ref, "axis": axis, "index": 200, "windowCenter": window[0],
                                   "windowWidth": window[1]})

                def get():
                    connection.request("GET", "/patient/api/volume/slice?" + query, headers=headers)
                    answer = connection.getresponse()
                    assert answer.status == 200 and answer.read().startswith(b"\x89PNG")

                times[axis] = milliseconds(get, repeat=40, warm_up=2)
    return times


def run(report, folder):
    array = volumes.volume_array(frames=400, rows=400, cols=400)
    volumes.write_volume(folder / "v.dcm", array)
    volumes.write_volume(folder / "v-jls.dcm", array, volumes.JPEGLSLossless)
    noisy = volumes.cone_beam_array()
    volumes.write_volume(folder / "v-noisy.dcm", noisy)
    jaw = volumes.jaw_array()
    volumes.write_volume(folder / "v-jaw.dcm", jaw)
    window_text = ",".join(map(str, JAW_WINDOW))
    times = json.loads(subprocess.check_output([BUILD / "volume_timings", folder, "v.dcm", "v-jls.dcm",
                                                "noisy=v-noisy.dcm", f"jaw=v-jaw.dcm@{window_text}",
                                                "plain=v-jaw.dcm"]))

    scans = [("noisy", "a noisy scan", noisy, DEFAULT_WINDOW),
             ("jaw", f"a jaw at {JAW_WINDOW[0]} / {JAW_WINDOW[1]}", jaw, JAW_WINDOW),
             ("plain", "that jaw without a window", jaw, DEFAULT_WINDOW)]
    differing = 0
    for name, what, array, window in scans:
        for axis in AXES:
            expected = volumes.window(volumes.slice_view(array, axis, 200), *window)
            ours = (folder / f"{name}-{axis}.png").read_bytes()
            Image.open(io.BytesIO(ours)).verify()
            differing += int(np.count_nonzero(np.asarray(Image.open(io.BytesIO(ours))) != expected))
            reference = milliseconds(lambda: png(volumes.window(volumes.slice_view(array, axis, 200), *window)),
                                     repeat=21)
            stages = times["slices"][name][axis]
            report.ratio(f"warm {axis} slice of {what} as PNG (window {stages['window']:.2g} ms, "
                         f"encoding {stages['encode']:.2g} ms)", stages["whole"], reference, "ms", "numpy with Pillow",
                         at_most=1 / 4)
            report.ratio("size of that PNG", len(ours) / 1024, len(png(expected)) / 1024, "KiB", "Pillow",
                         at_most=1.15)
    report.limit("pixels of those slices that differ from numpy's", differing, "pixels", at_most=0)
    for axis, time in slices_over_http(folder, folder / "v-jaw.dcm", JAW_WINDOW).items():
        reference = milliseconds(lambda: png(volumes.window(volumes.slice_view(jaw, axis, 200), *JAW_WINDOW)),
                                 repeat=21)
        report.ratio(f"the same {axis} slice of the jaw over HTTP", time, reference, "ms", "numpy with Pillow",
                     at_most=1 / 4)
    numpy_panorama = milliseconds(
        lambda: png(volumes.window(volumes.panorama_view(array, CURVE, spacing_x=0.25), 1900, 3200, 600)), repeat=3)
    report.ratio("default panorama as PNG", times["panorama"], numpy_panorama, "ms", "numpy with Pillow", at_most=1 / 8)
    report.ratio("cold load", times["cold_load"], times["plain_read"], "ms", "reading the file into fresh memory",
                 at_most=1.5)
    cores = min(os.cpu_count() or 1, 8)
    report.ratio("cold load of JPEG-LS frames", times["compressed_load"], times["compressed_one_core"], "ms",
                 "decoding on one core", at_most=2 / cores)
    megabyte = 1024 * 1024
    report.ratio("peak memory of 20 first requests above idle", times["peak_above_idle"] / megabyte,
                 times["volume_bytes"] / megabyte, "MB", "the volume", at_most=1.25)
