"""The volume views against numpy renderings of the same DICOM files."""

import io
import json
import subprocess

import numpy as np
import pytest
from PIL import Image
import pydicom

from tests.support import volumes
from tests.support.program import BUILD

RENDERER = BUILD / "render_volume"
CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


def render(folder, name, view, request):
    job = {"folder": str(folder), "path": f"files::{name}", "view": view, "request": request}
    done = subprocess.run([RENDERER], input=json.dumps(job).encode(), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


def pixels(encoded):
    return np.array(Image.open(io.BytesIO(encoded)))


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """One volume in every lossless transfer syntax, each file under the name of its syntax."""
    folder = tmp_path_factory.mktemp("volumes")
    array = volumes.volume_array()
    names = []
    for syntax in volumes.LOSSLESS_SYNTAXES:
        volumes.write_volume(folder / f"{syntax}.dcm", array, syntax, slope=1.5, intercept=-300)
        assert pydicom.dcmread(folder / f"{syntax}.dcm", stop_before_pixels=True).file_meta.TransferSyntaxUID == syntax
        names.append(f"{syntax}.dcm")
    return folder, array, names


def each_file(stored):
    folder, array, names = stored
    for name in names:
        yield folder, array, name


@pytest.mark.parametrize("request_values, axis, index, window", [
    ({}, "axial", 0, (1900, 3200, 600)),
    ({"axis": "Sagittal", "index": "7", "windowCenter": "2000", "windowWidth": "1000", "blackLevel": "0"},
     "sagittal", 7, (2000, 1000, 0)),
    ({"axis": "coronal", "index": "999", "windowCenter": "abc"}, "coronal", 999, (1900, 3200, 600)),
    ({"axis": "axial", "index": "-3", "blackLevel": "2500"}, "axial", -3, (1900, 3200, 2500)),
    ({"axis": "axial", "index": "4", "windowWidth": "0"}, "axial", 4, (1900, 0, 600)),
])
def test_slices_equal_numpy_in_every_transfer_syntax(stored, request_values, axis, index, window):
    for folder, array, name in each_file(stored):
        expected = volumes.window(volumes.slice_view(array, axis, index), *window, slope=1.5, intercept=-300)
        assert np.array_equal(pixels(render(folder, name, "slice", request_values)), expected), name


@pytest.mark.parametrize("body, expected_options", [
    ({}, {}),
    ({"thickness": 2, "targetCount": 250, "samplesPerRay": 5, "windowCenter": 2500, "windowWidth": 2000},
     {"thickness": 2.0, "count": 250, "samples": 5, "window": (2500, 2000, 600)}),
    ({"thickness": "0", "targetCount": "5000", "samplesPerRay": 100}, {"thickness": 0.0, "count": 1600, "samples": 48}),
    # Points outside the image clamp to its border.
    ({"points": [{"x": -0.5, "y": 0.5}, {"x": 1.4, "y": "0.6"}], "thickness": 1.3, "targetCount": 200},
     {"thickness": 1.3, "count": 200, "points": [{"x": -0.5, "y": 0.5}, {"x": 1.4, "y": 0.6}]}),
])
def test_panoramas_are_within_one_grey_level_of_numpy(stored, body, expected_options):
    points = expected_options.get("points", CURVE)
    for folder, array, name in each_file(stored):
        values = volumes.panorama_view(array, points, spacing_x=0.25, thickness=expected_options.get("thickness", 30.0),
                                       count=expected_options.get("count", 1000),
                                       samples=expected_options.get("samples", 24))
        expected = volumes.window(values, *expected_options.get("window", (1900, 3200, 600)), slope=1.5, intercept=-300)
        actual = pixels(render(folder, name, "panorama", {"points": CURVE, **body}))
        assert actual.shape == expected.shape == (array.shape[0], expected_options.get("count", 1000))
        assert np.abs(actual.astype(int) - expected).max() <= 1, name


@pytest.mark.parametrize("body, mode, index, count, width_mm, samples", [
    ({}, "tsa", 350, 700, 60.0, 320),
    ({"mode": "LONGITUDINAL", "position": 0.25, "widthMm": 3, "sampleCount": 64}, "longitudinal", 175, 700, 5.0, 64),
    ({"mode": "coronal", "index": 42, "widthMm": "4.5", "sampleCount": 100, "targetCount": 150.9},
     "tsa", 42, 150, 5.0, 100),
    ({"position": 1, "widthMm": 12.5, "targetCount": "0"}, "tsa", 99, 100, 12.5, 320),
    ({"position": 2.5, "mode": "longitudinal", "widthMm": 500}, "longitudinal", 2, 700, 160.0, 320),
    ({"position": None, "index": 42, "widthMm": "nan", "sampleCount": 5000}, "tsa", 350, 700, 5.0, 800),
])
def test_reformats_are_within_one_grey_level_of_numpy(stored, body, mode, index, count, width_mm, samples):
    for folder, array, name in each_file(stored):
        values = volumes.reformat_view(array, CURVE, spacing_x=0.25, mode=mode, index=index, count=count,
                                       samples=samples, width_mm=width_mm)
        expected = volumes.window(values, 1900, 3200, 600, slope=1.5, intercept=-300)
        actual = pixels(render(folder, name, "reformat", {"points": CURVE, **body}))
        assert actual.shape == (array.shape[0], samples)
        assert np.abs(actual.astype(int) - expected).max() <= 1, name


@pytest.mark.filterwarnings("ignore:Invalid value for VR CS")
@pytest.mark.parametrize("dtype, low, high, photometric", [
    (np.int16, -1000, 3000, "MONOCHROME2"),
    (np.uint16, 0, 4096, "monochrome1"),
    (np.int16, -32768, 32767, "MONOCHROME1"),  # M - v does not fit: it saturates
    (np.uint8, 0, 256, "MONOCHROME2"),
])
def test_sample_types_and_inversion_follow_numpy(tmp_path, dtype, low, high, photometric):
    array = volumes.volume_array(dtype=dtype, low=low, high=high)
    volumes.write_volume(tmp_path / "v.dcm", array, photometric=photometric)
    stored = array
    if photometric.upper() == "MONOCHROME1":
        stored = np.clip(array.max().astype(np.int64) - array, None, np.iinfo(dtype).max).astype(dtype)
    for axis in ("axial", "sagittal", "coronal"):
        request = {"axis": axis, "index": "3", "windowCenter": "500", "windowWidth": "3000", "blackLevel": ""}
        expected = volumes.window(volumes.slice_view(stored, axis, 3), 500, 3000, 600)
        assert np.array_equal(pixels(render(tmp_path, "v.dcm", "slice", request)), expected), axis


def test_spacing_from_nested_sequences_sets_the_slab_width(tmp_path):
    """Multi-frame files keep PixelSpacing in their functional groups; the panorama must measure by it."""
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence

    measures = Dataset()
    measures.PixelSpacing = [0.5, 0.1]
    measures.SliceThickness = 0.5
    group = Dataset()
    group.PixelMeasuresSequence = Sequence([measures])
    array = volumes.volume_array()
    volumes.write_volume(tmp_path / "v.dcm", array, pixel_spacing=None,
                         SharedFunctionalGroupsSequence=Sequence([group]))
    body = {"points": CURVE, "thickness": 0.8, "targetCount": 200, "samplesPerRay": 9}
    expected = volumes.window(volumes.panorama_view(array, CURVE, spacing_x=0.1, thickness=0.8, count=200, samples=9),
                              1900, 3200, 600)
    assert np.abs(pixels(render(tmp_path, "v.dcm", "panorama", body)).astype(int) - expected).max() <= 1


@pytest.mark.parametrize("view, body, message", [
    ("panorama", {"points": [{"x": 0.1, "y": 0.1}]}, "mindestens zwei Kurvenpunkte erforderlich"),
    ("reformat", {}, "mindestens zwei Kurvenpunkte erforderlich"),
    ("panorama", {"points": [{"x": "nan", "y": 0.1}, {"x": 0.5, "y": 0.5}]}, "endliche"),
    ("panorama", {"points": [{"x": 1e39, "y": 0.1}, {"x": 0.5, "y": 0.5}]}, "endliche"),
    ("panorama", {"points": CURVE, "thickness": "inf"}, "Schichtdicke"),
    ("panorama", {"points": CURVE, "thickness": 1e300}, "Schichtdicke"),
    ("panorama", {"points": [{"x": "abc", "y": 0.1}, {"x": 0.5, "y": 0.5}]}, "abc"),
    ("panorama", {"points": CURVE, "targetCount": "300.5"}, "300.5"),
    ("reformat", {"points": CURVE, "position": "-inf"}, "Position"),
    ("reformat", {"points": CURVE, "sampleCount": "many"}, "many"),
    ("panorama", {"points": [[0.1, 0.1], [0.5, 0.5]]}, "kein Objekt mit x und y"),
    ("reformat", {"points": [{"x": 0.1}, {"x": 0.5, "y": 0.5}]}, "Kurvenpunkt ohne Zahl für 'y'"),
])
def test_bad_curve_values_are_refused(stored, view, body, message):
    folder, _, names = stored
    job = {"folder": str(folder), "path": f"files::{names[0]}", "view": view, "request": body}
    done = subprocess.run([RENDERER], input=json.dumps(job).encode(), capture_output=True, timeout=120)
    assert done.returncode == 2 and message in done.stderr.decode()


def test_curve_views_need_two_rows_and_columns(tmp_path):
    volumes.write_volume(tmp_path / "thin.dcm", volumes.volume_array(rows=1))
    for view in ("panorama", "reformat"):
        job = {"folder": str(tmp_path), "path": "files::thin.dcm", "view": view, "request": {"points": CURVE}}
        done = subprocess.run([RENDERER], input=json.dumps(job).encode(), capture_output=True, timeout=120)
        assert done.returncode == 2, done.stderr.decode()


def test_a_curve_without_length_gives_equal_columns_up_to_the_limit(stored):
    folder, array, names = stored
    same = [{"x": 0.4, "y": 0.6}] * 2000
    image = pixels(render(folder, names[0], "panorama", {"points": same}))
    assert image.shape == (array.shape[0], 1600)
    assert (image == image[:, :1]).all()


@pytest.mark.parametrize("format_value, mime", [("JPEG", "JPEG"), ("webp", "WEBP"), ("tiff", "PNG"), (" png", "PNG")])
def test_output_formats(stored, format_value, mime):
    folder, _, names = stored
    image = Image.open(io.BytesIO(render(folder, names[0], "slice", {"format": format_value})))
    assert image.format == mime
    assert image.mode == ("RGB" if mime in ("JPEG", "WEBP") else "L")


def test_large_slices_equal_numpy(tmp_path):
    array = volumes.volume_array(frames=3, rows=300, cols=410)
    volumes.write_volume(tmp_path / "v.dcm", array)
    expected = volumes.window(volumes.slice_view(array, "axial", 1), 1900, 3200, 600)
    assert np.array_equal(pixels(render(tmp_path, "v.dcm", "slice", {"index": "1"})), expected)


@pytest.mark.parametrize("noise", [0, 60, 450])
def test_slices_of_a_jaw_equal_numpy_with_its_window_and_without(tmp_path, noise):
    """Noise below a grey level leaves few values, which the encoder searches for repetitions; more goes to runs."""
    array = volumes.jaw_array(frames=48, noise=noise)
    volumes.write_volume(tmp_path / "jaw.dcm", array)
    for query, window in [({"windowCenter": "30720", "windowWidth": "57344"}, (30720, 57344)),
                          ({}, (1900, 3200, 600))]:
        for axis in ("axial", "coronal", "sagittal"):
            expected = volumes.window(volumes.slice_view(array, axis, 20), *window)
            ours = pixels(render(tmp_path, "jaw.dcm", "slice", {"axis": axis, "index": "20", **query}))
            assert np.array_equal(ours, expected), (query, axis)


def test_colour_data_is_refused(tmp_path):
    volumes.write_volume(tmp_path / "rgb.dcm", volumes.volume_array(dtype=np.uint8, high=256),
                         PlanarConfiguration=0)
    data = pydicom.dcmread(tmp_path / "rgb.dcm")
    data.SamplesPerPixel = 3
    data.PhotometricInterpretation = "RGB"
    data.Columns = data.Columns // 2
    data.PixelData = data.PixelData + data.PixelData[: len(data.PixelData) // 2]
    data.save_as(tmp_path / "rgb.dcm")
    job = {"folder": str(tmp_path), "path": "files::rgb.dcm", "view": "slice", "request": {}}
    done = subprocess.run([RENDERER], input=json.dumps(job).encode(), capture_output=True, timeout=120)
    assert done.returncode == 3 and "mehr als einen Wert" in done.stderr.decode()
