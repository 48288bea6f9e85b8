"""Volume views on 400 x 400 x 400 16-bit samples, beside numpy with Pillow and a plain read of the file.

The slices come from a noisy cone-beam CT, where every pixel inside the window differs from its neighbours, and from a
scan of a jaw over the whole 16-bit range, with its own window and without; the other views from a smooth ramp."""

import io
import json
import os
import subprocess

import numpy as np
from PIL import Image

from tests.support import volumes
from tests.support.program import BUILD

from .measuring import milliseconds

AXES = ("axial", "coronal", "sagittal")
# The view's window when the request names none.
DEFAULT_WINDOW = (1900, 3200, 600)
JAW_WINDOW = (30720, 57344)
CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


def png(values):
    out = io.BytesIO()
    Image.fromarray(values).save(out, "PNG")
    return out.getvalue()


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
