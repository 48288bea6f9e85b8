"""Volume views on 400 x 400 x 400 16-bit samples, beside numpy with Pillow and a plain read of the file."""

import io
import json
import os
import subprocess

from PIL import Image

from tests.support import volumes
from tests.support.program import BUILD

from .measuring import milliseconds

CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


def png(values):
    out = io.BytesIO()
    Image.fromarray(values).save(out, "PNG")
    return out.getvalue()


def run(report, folder):
    array = volumes.volume_array(frames=400, rows=400, cols=400)
    volumes.write_volume(folder / "v.dcm", array)
    volumes.write_volume(folder / "v-jls.dcm", array, volumes.JPEGLSLossless)
    times = json.loads(subprocess.check_output([BUILD / "volume_timings", folder, "v.dcm", "v-jls.dcm"]))

    numpy_slice = milliseconds(lambda: png(volumes.window(volumes.slice_view(array, "axial", 200), 1900, 3200, 600)))
    report.ratio("warm axial slice as PNG", times["warm_slice"], numpy_slice, "ms", "numpy with Pillow", at_most=1 / 3)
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
