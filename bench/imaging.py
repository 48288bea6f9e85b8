"""Converting a radiograph beside pydicom, numpy and Pillow with the same encoder settings, and the memory that
rendering a volume takes."""

import io
import json
import subprocess
import warnings

import numpy as np
import pydicom
from PIL import Image

from tests.support.program import BUILD

from .measuring import milliseconds

REPEAT = 7


def write_dicom(path, pixels):
    """Native 16-bit grey in Explicit VR Little Endian; several frames when `pixels` has three axes."""
    dataset = pydicom.Dataset()
    dataset.file_meta = pydicom.dataset.FileMetaDataset()
    dataset.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    dataset.file_meta.MediaStorageSOPClassUID = pydicom.uid.DigitalXRayImageStorageForPresentation
    dataset.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    dataset.SOPClassUID = dataset.file_meta.MediaStorageSOPClassUID
    dataset.SOPInstanceUID = dataset.file_meta.MediaStorageSOPInstanceUID
    if pixels.ndim == 3:
        dataset.NumberOfFrames = pixels.shape[0]
    dataset.Rows, dataset.Columns = pixels.shape[-2:]
    dataset.SamplesPerPixel, dataset.PhotometricInterpretation = 1, "MONOCHROME2"
    dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit, dataset.PixelRepresentation = 16, 12, 11, 0
    dataset.RescaleSlope, dataset.RescaleIntercept = "1", "0"
    dataset.PixelData = pixels.astype("<u2").tobytes()
    dataset.is_little_endian, dataset.is_implicit_VR = True, False
    dataset.save_as(path, write_like_original=False)


def radiograph(rows, columns, seed=1):
    """Teeth-like bright arches over a dark background, with the sensor's noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    arch = np.exp(-(((y - rows * 0.55 - 0.00012 * (x - columns / 2) ** 2) / (rows * 0.12)) ** 2))
    teeth = 0.5 + 0.5 * np.cos(x / columns * 60) ** 8
    picture = 600 + 2800 * arch * teeth + rng.normal(0, 90, (rows, columns))
    return np.clip(picture, 0, 4095).astype(np.uint16)


def rendered_by_numpy(content):
    """The rendering of the conversion, step by step as written, in numpy."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = pydicom.dcmread(io.BytesIO(content))
    array = dataset.pixel_array.astype(np.float64)
    array = array * float(dataset.get("RescaleSlope", 1)) + float(dataset.get("RescaleIntercept", 0))
    array -= array.min()
    if array.max() != 0:
        array *= 255.0 / array.max()
    frame = array.astype(np.float32)
    frame -= frame.min()
    if frame.max() > 0:
        frame /= frame.max()
    frame *= 255
    return Image.fromarray(frame.astype(np.uint8))


def encoded(image, format, **options):
    buffer = io.BytesIO()
    image.save(buffer, format, **options)
    return buffer.getvalue()


def ours(path, mimetype, target, repeat=REPEAT):
    done = subprocess.run([BUILD / "imaging_timings", path, mimetype, target, str(repeat)],
                          capture_output=True, check=True)
    return json.loads(done.stdout)


def peak_memory_kib(path, mimetype, target):
    """The highest resident size of a process that converts the file once, straight from the file, in KiB."""
    return ours(path, mimetype, target, repeat=0)["peak_kib"]


def run(report, folder):
    source = folder / "radiograph.dcm"
    write_dicom(source, radiograph(1400, 2900))
    content = source.read_bytes()

    reference_png = encoded(rendered_by_numpy(content), "PNG", optimize=True)
    reference = milliseconds(lambda: encoded(rendered_by_numpy(content), "PNG", optimize=True), repeat=3)
    png = ours(source, "application/dicom", "png")
    report.ratio("DICOM to PNG, 2900 x 1400 x 16 bit", png["ms"], reference, "ms", "pydicom, numpy, Pillow",
                 at_most=1 / 8)
    report.ratio("size of that PNG", png["size"] / 1024, len(reference_png) / 1024, "KiB", "Pillow at level 9",
                 at_most=1.02)

    reference = milliseconds(lambda: encoded(rendered_by_numpy(content), "JPEG", quality=95), repeat=REPEAT)
    jpeg = ours(source, "application/dicom", "jpg")
    report.ratio("DICOM to JPEG at quality 95", jpeg["ms"], reference, "ms", "pydicom, numpy, Pillow",
                 at_most=1 / 1.25)

    picture = folder / "radiograph.png"
    picture.write_bytes(reference_png)

    def thumbnail(image):
        image.thumbnail((300, 300))
        return encoded(image, "JPEG", quality=85)

    reference = milliseconds(lambda: thumbnail(rendered_by_numpy(content)), repeat=REPEAT)
    report.ratio("thumbnail of the radiograph", ours(source, "application/dicom", "thumbnail")["ms"], reference, "ms",
                 "pydicom, numpy, Pillow", at_most=1)
    reference = milliseconds(lambda: thumbnail(Image.open(io.BytesIO(reference_png))), repeat=REPEAT)
    report.ratio("thumbnail of its PNG", ours(picture, "image/png", "thumbnail")["ms"], reference, "ms", "Pillow",
                 at_most=1)

    volume = folder / "volume.dcm"
    write_dicom(volume, np.stack([radiograph(512, 512, seed) for seed in range(2)] * 128))
    idle = peak_memory_kib(picture, "image/png", "as stored")
    used = peak_memory_kib(volume, "application/dicom", "png") - idle
    size = volume.stat().st_size / 1024
    report.ratio("memory to render frame 1 of a 128 MB volume", used / 1024, size / 1024, "MiB", "the file",
                 at_most=1.25)
