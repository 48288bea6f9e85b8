"""Our DICOM and raster codecs and conversions, judged by pydicom, numpy and Pillow."""

import io
import json
import os
import random
import struct
import subprocess
import warnings
import zlib
from pathlib import Path

import numpy as np
import pydicom
import pytest
from PIL import Image, TiffImagePlugin
from pydicom.pixel_data_handlers.util import convert_color_space

from tests.support.program import BUILD

TOOL = BUILD / "imaging_tool"
PYDICOM_DATA = Path(pydicom.__file__).parent / "data"
PYDICOM_FILES = sorted(PYDICOM_DATA.rglob("*.dcm"))

# Files that pydicom cannot decode without plug-ins that Debian does not package. Each is compared with a file of
# the same picture stored without loss in a syntax that pydicom decodes, or else left to the reference of our own.
UNDECODABLE_BY_PYDICOM = {
    "MR_small_jpeg_ls_lossless.dcm": "MR_small.dcm",  # JPEG-LS
    "SC_rgb_jpeg_gdcm.dcm": "SC_rgb_rle.dcm",  # lossless JPEG
    "JPGExtended.dcm": None,  # 12-bit JPEG: only the other file of the same picture
    "JPEG-lossy.dcm": None,
    "GDCMJ2K_TextGBR.dcm": None,  # Pillow calls its stream broken; OpenJPEG decodes it
}


# In a build with sanitizers, a fault they find must not pass for the exit code of a refused file.
SANITIZED = {**os.environ, "ASAN_OPTIONS": "exitcode=99", "UBSAN_OPTIONS": "halt_on_error=1:exitcode=98"}


def tool(*args, check=True):
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True, timeout=60, env=SANITIZED)
    if check:
        assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done


def our_samples(path, folder):
    out = folder / "samples.raw"
    layout = json.loads(tool("pixels", path, out).stdout)
    shape = (layout["frames"], layout["rows"], layout["columns"], layout["samples_per_pixel"])
    return np.fromfile(out, dtype=layout["type"]).reshape(shape)


def pydicom_samples(path):
    """The stored values as pydicom decodes them, with YBR turned into RGB like ours."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = pydicom.dcmread(path)
        samples = dataset.pixel_array
    if dataset.get("PhotometricInterpretation", "").startswith("YBR_FULL"):
        samples = convert_color_space(samples, "YBR_FULL", "RGB")
    return dataset, samples


def decodable_by_pydicom(path):
    try:
        pydicom_samples(path)
    except Exception:
        return False
    return True


def rendered_by_numpy(dataset, samples):
    """The first frame as 8-bit picture: rescaled, stretched over all frames, and a grey frame over itself."""
    array = samples.astype(np.float64)
    array = array * float(dataset.get("RescaleSlope", 1)) + float(dataset.get("RescaleIntercept", 0))
    array -= array.min()
    if array.max() != 0:
        array *= 255.0 / array.max()
    if array.ndim == 4:
        array = array[0]
    elif array.ndim == 3 and array.shape[-1] not in (3, 4):
        array = array[0] if array.shape[0] > 1 else array.reshape(array.shape[1:])
    if array.ndim == 3:
        return array.astype(np.uint8)
    frame = array.astype(np.float32)
    frame -= frame.min()
    if frame.max() > 0:
        frame /= frame.max()
    frame *= 255
    return frame.astype(np.uint8)


def convert(folder, content, target, mimetype="", filename="", check=True):
    source = folder / "source"
    source.write_bytes(content)
    out = folder / "converted"
    done = tool("convert", source, mimetype, filename, target, out, check=check)
    if done.returncode != 0:
        return done, None
    return json.loads(done.stdout), out.read_bytes()


def pixels_of(encoded):
    image = opened(encoded)
    return np.asarray(image.convert("L") if image.mode == "1" else image)


def pillow_bytes(image, format, **options):
    buffer = io.BytesIO()
    image.save(buffer, format, **options)
    return buffer.getvalue()


# DICOM


@pytest.mark.parametrize("path", PYDICOM_FILES, ids=lambda path: str(path.relative_to(PYDICOM_DATA)))
def test_every_file_that_pydicom_decodes_gives_the_same_samples_and_picture(path, tmp_path):
    if path.name in UNDECODABLE_BY_PYDICOM:
        pytest.skip("pydicom has no codec for it here; compared in the test of undecodable files")
    if not decodable_by_pydicom(path):
        # Pixel data that pydicom refuses (none, truncated, impossible sizes) is refused here too, without a crash.
        done = tool("pixels", path, tmp_path / "samples.raw", check=False)
        assert done.returncode == 1, done.stderr
        return
    dataset, expected = pydicom_samples(path)
    ours = our_samples(path, tmp_path)
    assert np.array_equal(ours.reshape(expected.shape), expected)

    description, png = convert(tmp_path, path.read_bytes(), "png", "application/dicom", path.name)
    assert description["mimetype"] == "image/png" and description["filename"] == path.stem + ".png"
    assert np.array_equal(pixels_of(png), rendered_by_numpy(dataset, expected))


def test_files_that_pydicom_cannot_decode_agree_with_their_lossless_twins(tmp_path):
    folder = PYDICOM_DATA / "test_files"
    for compressed, twin in UNDECODABLE_BY_PYDICOM.items():
        ours = our_samples(folder / compressed, tmp_path)
        if twin:
            assert np.array_equal(ours, our_samples(folder / twin, tmp_path)), compressed
            assert np.array_equal(ours.reshape(pydicom_samples(folder / twin)[1].shape), pydicom_samples(folder / twin)[1])
    # Both 12-bit files hold one picture, decoded to all of its 12 bits.
    extended = our_samples(folder / "JPGExtended.dcm", tmp_path)
    assert np.array_equal(extended, our_samples(folder / "JPEG-lossy.dcm", tmp_path))
    assert extended.dtype == np.uint16 and pydicom.dcmread(folder / "JPGExtended.dcm").BitsStored == 12


@pytest.mark.parametrize("name", ["JPEG2000.dcm", "SC_rgb_jpeg_dcmtk.dcm", "MR_small_jpeg_ls_lossless.dcm"])
@pytest.mark.parametrize("fragments_per_frame, has_offset_table", [(1, True), (1, False), (3, True), (3, False)])
def test_frames_are_found_with_and_without_an_offset_table(tmp_path, name, fragments_per_frame, has_offset_table):
    source = PYDICOM_DATA / "test_files" / name
    dataset = pydicom.dcmread(source)
    frame = pydicom.encaps.defragment_data(dataset.PixelData)
    dataset.PixelData = pydicom.encaps.encapsulate([frame] * 3, fragments_per_frame, has_offset_table)
    dataset.NumberOfFrames = 3
    dataset.save_as(tmp_path / "frames.dcm")
    single = our_samples(source, tmp_path)
    assert np.array_equal(our_samples(tmp_path / "frames.dcm", tmp_path), np.concatenate([single] * 3))


def write_dicom(path, pixels, photometric="MONOCHROME2", transfer_syntax=pydicom.uid.ExplicitVRLittleEndian, **extra):
    dataset = pydicom.Dataset()
    dataset.file_meta = pydicom.dataset.FileMetaDataset()
    dataset.file_meta.TransferSyntaxUID = transfer_syntax
    dataset.file_meta.MediaStorageSOPClassUID = pydicom.uid.SecondaryCaptureImageStorage
    dataset.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    dataset.SOPClassUID = pydicom.uid.SecondaryCaptureImageStorage
    frames = pixels.shape[0] if pixels.ndim == 4 or (pixels.ndim == 3 and photometric.startswith("MONO")) else 1
    if frames > 1:
        dataset.NumberOfFrames = frames
    colour = not photometric.startswith("MONO")
    dataset.SamplesPerPixel = 3 if colour else 1
    if colour:
        dataset.PlanarConfiguration = 0
    dataset.PhotometricInterpretation = photometric
    dataset.Rows, dataset.Columns = pixels.shape[-3:-1] if colour else pixels.shape[-2:]
    dataset.BitsAllocated = dataset.BitsStored = pixels.dtype.itemsize * 8
    dataset.HighBit = dataset.BitsStored - 1
    dataset.PixelRepresentation = int(pixels.dtype.kind == "i")
    for keyword, value in extra.items():
        setattr(dataset, keyword, value)
    dataset.PixelData = pixels.tobytes()
    dataset.is_little_endian, dataset.is_implicit_VR = True, False
    dataset.save_as(path, write_like_original=False)
    return path


@pytest.mark.parametrize("name, pixels, photometric, extra", [
    ("multi-frame, each frame stretched over its own range",
     np.array([[[100, 200], [300, 400]], [[0, 50], [60, 4000]]], np.uint16), "MONOCHROME2", {}),
    ("constant frame renders black", np.full((1, 3, 3), 700, np.uint16), "MONOCHROME2", {}),
    ("stored values, not inverted", np.array([[[0, 10], [20, 30]]], np.uint8), "MONOCHROME1", {}),
    ("negative slope turns it over", np.array([[[0, 1000], [2000, 3000]]], np.int16), "MONOCHROME2",
     {"RescaleSlope": "-1.5", "RescaleIntercept": "-1024"}),
    ("window is ignored", np.arange(64, dtype=np.uint16).reshape(1, 8, 8) * 37, "MONOCHROME2",
     {"WindowCenter": "100", "WindowWidth": "10"}),
    ("colour is stretched over all frames",
     np.array([[[[0, 10, 20], [30, 40, 50]]], [[[60, 70, 80], [90, 100, 250]]]], np.uint8), "RGB", {}),
    ("three columns of grey frames count as one colour picture",
     np.arange(2 * 4 * 3, dtype=np.uint16).reshape(2, 4, 3) * 100, "MONOCHROME2", {}),
])
def test_rendering_follows_the_arithmetic_of_numpy(tmp_path, name, pixels, photometric, extra):
    path = write_dicom(tmp_path / "in.dcm", pixels, photometric, **extra)
    dataset, samples = pydicom_samples(path)
    _, png = convert(tmp_path, path.read_bytes(), "png", "application/dicom", "in.dcm")
    assert np.array_equal(pixels_of(png), rendered_by_numpy(dataset, samples)), name


def test_raster_wrapped_as_dicom_reads_back_with_its_pixels(tmp_path):
    grey = Image.fromarray(np.arange(9, dtype=np.uint8).reshape(3, 3) * 20)
    (tmp_path / "in").write_bytes(pillow_bytes(grey, "PNG"))
    tool("wrap", tmp_path / "in", tmp_path / "out.dcm", "Łukasz^Jürgen", "7")
    # Beyond ISO 8859-1 the texts are UTF-8, and the file says so.
    wrapped = pydicom.dcmread(tmp_path / "out.dcm")
    assert wrapped.SpecificCharacterSet == "ISO_IR 192"
    assert wrapped.PatientName.original_string == "Łukasz^Jürgen".encode()

    rgba = Image.fromarray(np.array([[[10, 20, 30, 0], [40, 50, 60, 255]]], np.uint8), "RGBA")
    deep = Image.fromarray(np.array([[0, 255, 256, 65535]], np.uint16).astype(np.int32), "I").convert("I;16")
    palette = Image.fromarray(np.array([[0, 1]], np.uint8), "P")
    palette.putpalette([9, 8, 7, 200, 100, 50])
    cmyk = Image.fromarray(np.random.default_rng(5).integers(0, 256, (3, 5, 4), dtype=np.uint8), "CMYK")
    cases = [
        (pillow_bytes(grey, "PNG"), "MONOCHROME2", np.asarray(grey)),
        (pillow_bytes(rgba, "PNG"), "RGB", np.asarray(rgba)[..., :3]),
        (pillow_bytes(deep, "TIFF"), "RGB", np.repeat(np.array([[0, 255, 255, 255]], np.uint8)[..., None], 3, 2)),
        (pillow_bytes(palette, "PNG"), "RGB", np.array([[[9, 8, 7], [200, 100, 50]]], np.uint8)),
        (pillow_bytes(cmyk, "TIFF"), "RGB", np.asarray(cmyk.convert("RGB"))),
    ]
    uids = set()
    for content, photometric, expected in cases:
        (tmp_path / "in").write_bytes(content)
        tool("wrap", tmp_path / "in", tmp_path / "out.dcm", "Müller, Hans", "4711")
        dataset = pydicom.dcmread(tmp_path / "out.dcm")
        assert dataset.file_meta.MediaStorageSOPClassUID == "1.2.840.10008.5.1.4.1.1.7"
        assert dataset.file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.1"
        assert pydicom.uid.UID(dataset.file_meta.MediaStorageSOPInstanceUID).is_valid
        uids.add(dataset.file_meta.MediaStorageSOPInstanceUID)
        assert dataset.file_meta.FileMetaInformationVersion == b"\0\1"
        # The attributes of the image's modules: those that a receiver must find, empty where nothing is known.
        assert [element.keyword for element in dataset] == [
            "SpecificCharacterSet", "SOPClassUID", "SOPInstanceUID", "StudyDate", "ContentDate", "StudyTime",
            "ContentTime", "AccessionNumber", "Modality", "ConversionType", "ReferringPhysicianName", "PatientName",
            "PatientID", "PatientBirthDate", "PatientSex", "StudyInstanceUID", "SeriesInstanceUID", "StudyID",
            "SeriesNumber", "InstanceNumber", "PatientOrientation", "SamplesPerPixel", "PhotometricInterpretation",
            *(["PlanarConfiguration"] if photometric == "RGB" else []), "Rows", "Columns", "BitsAllocated",
            "BitsStored", "HighBit", "PixelRepresentation", "PixelData"]
        assert dataset.SOPClassUID == dataset.file_meta.MediaStorageSOPClassUID
        assert dataset.SOPInstanceUID == dataset.file_meta.MediaStorageSOPInstanceUID
        uids |= {dataset.StudyInstanceUID, dataset.SeriesInstanceUID}
        assert (dataset.Modality, dataset.ConversionType, dataset.PatientID) == ("XC", "WSD", "4711")
        assert dataset.SpecificCharacterSet == "ISO_IR 100"
        assert dataset.PatientName.original_string == "Müller, Hans".encode("latin-1")
        for keyword in ("PatientBirthDate", "PatientSex", "AccessionNumber", "ReferringPhysicianName", "StudyID",
                        "SeriesNumber", "InstanceNumber", "PatientOrientation"):
            assert dataset[keyword].is_empty, keyword
        assert dataset.StudyDate == dataset.ContentDate and dataset.StudyTime == dataset.ContentTime
        assert dataset.PhotometricInterpretation == photometric
        assert (dataset.BitsAllocated, dataset.BitsStored, dataset.HighBit, dataset.PixelRepresentation) == (8, 8, 7, 0)
        assert len(dataset.PixelData) == expected.size + expected.size % 2
        assert np.array_equal(dataset.pixel_array, expected)
    assert len(uids) == 3 * len(cases)

    (tmp_path / "in").write_bytes(pillow_bytes(grey, "PNG"))
    tool("wrap", tmp_path / "in", tmp_path / "out.dcm")
    dataset = pydicom.dcmread(tmp_path / "out.dcm")
    assert (str(dataset.PatientName), dataset.PatientID) == ("Patient^Unbekannt", "000000")

    (tmp_path / "in").write_bytes(b"no picture at all")
    assert tool("wrap", tmp_path / "in", tmp_path / "out.dcm", check=False).returncode == 1


@pytest.mark.parametrize("name", ["CT_small.dcm", "MR_small_bigendian.dcm", "MR_small_implicit.dcm", "image_dfl.dcm",
                                  "JPEG2000.dcm", "SC_rgb_rle_2frame.dcm", "nested_priv_SQ.dcm", "rtplan.dcm",
                                  "emri_small_jpeg_2k_lossless.dcm"])
def test_files_written_again_read_the_same_in_pydicom(tmp_path, name):
    source = PYDICOM_DATA / "test_files" / name
    if not source.exists():
        pytest.skip("not shipped with this version of pydicom")
    tool("rewrite", source, tmp_path / "again.dcm")
    original, again = pydicom.dcmread(source), pydicom.dcmread(tmp_path / "again.dcm")
    assert again.file_meta.TransferSyntaxUID == original.file_meta.TransferSyntaxUID
    assert [element.tag for element in again.iterall()] == [element.tag for element in original.iterall()]
    for mine, theirs in zip(again.iterall(), original.iterall()):
        assert mine.value == theirs.value or mine.VR in ("SQ", "UN"), mine
    if "PixelData" in original and decodable_by_pydicom(source):
        assert np.array_equal(pydicom_samples(tmp_path / "again.dcm")[1], pydicom_samples(source)[1])


def test_jpeg_ls_compression_is_lossless_and_pydicom_reads_the_file(tmp_path):
    for name in ("MR_small_implicit.dcm", "SC_rgb_small_odd.dcm", "CT_small.dcm"):
        source = PYDICOM_DATA / "test_files" / name
        tool("jpeg_ls", source, tmp_path / "ls.dcm")
        dataset = pydicom.dcmread(tmp_path / "ls.dcm")
        assert dataset.file_meta.TransferSyntaxUID == pydicom.uid.JPEGLSLossless
        assert dataset.SOPInstanceUID != pydicom.dcmread(source).SOPInstanceUID
        assert dataset.PatientName == pydicom.dcmread(source).PatientName
        assert np.array_equal(our_samples(tmp_path / "ls.dcm", tmp_path), our_samples(source, tmp_path)), name
    # One bit per pixel is beyond the encoder; the caller then sends the stored file.
    assert tool("jpeg_ls", PYDICOM_DATA / "test_files" / "liver_1frame.dcm", tmp_path / "ls.dcm", check=False).returncode == 1


def test_texts_are_decoded_by_their_character_set():
    for path in sorted((PYDICOM_DATA / "charset_files").glob("*.dcm")):
        dataset = pydicom.dcmread(path)
        dataset.decode()
        ours = json.loads(tool("attributes", path).stdout)
        if "PatientName" in dataset:
            # pydicom leaves out empty trailing groups of a name; the stored text keeps them.
            assert ours["00100010"].rstrip("=") == str(dataset.PatientName), path.name


# Rasters


def opened(content):
    """What Pillow makes of a file. Loaded at once: before that, Pillow's array of a turned TIFF is not turned."""
    image = Image.open(io.BytesIO(content))
    image.load()
    return image


def rasters():
    """Pictures in every layout that archives hold, each with what Pillow decodes from it."""
    noise = np.random.default_rng(7).integers(0, 256, (37, 53, 4), dtype=np.uint8)
    rgb = Image.fromarray(noise[..., :3])
    grey = Image.fromarray(noise[..., 0])
    deep = Image.fromarray((noise[..., 0].astype(np.uint16) * 251 + 7), "I;16")
    wide = Image.fromarray(noise[..., 0].astype(np.int32) * 100000 - 9000000, "I")
    palette = rgb.quantize(16)
    yield "png grey", pillow_bytes(grey, "PNG"), grey
    yield "png rgb", pillow_bytes(rgb, "PNG"), rgb
    yield "png rgba", pillow_bytes(Image.fromarray(noise, "RGBA"), "PNG"), Image.fromarray(noise, "RGBA")
    yield "png grey alpha", pillow_bytes(Image.fromarray(noise[..., :2], "LA"), "PNG"), Image.fromarray(noise[..., :2], "LA")
    yield "png 16 bit", pillow_bytes(deep, "PNG"), deep
    yield "png palette", pillow_bytes(palette, "PNG"), palette.convert("RGB")
    yield "png bilevel", pillow_bytes(grey.convert("1"), "PNG"), grey.convert("1").convert("L")
    yield "jpeg grey", pillow_bytes(grey, "JPEG", quality=90), opened(pillow_bytes(grey, "JPEG", quality=90))
    yield "jpeg rgb", pillow_bytes(rgb, "JPEG"), opened(pillow_bytes(rgb, "JPEG"))
    cmyk_jpeg = pillow_bytes(rgb.convert("CMYK"), "JPEG", quality=95)
    yield "jpeg cmyk", cmyk_jpeg, opened(cmyk_jpeg)
    for compression in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits"):
        yield f"tiff rgb {compression}", pillow_bytes(rgb, "TIFF", compression=compression), rgb
    yield "tiff grey", pillow_bytes(grey, "TIFF"), grey
    yield "tiff 16 bit", pillow_bytes(deep, "TIFF"), deep
    yield "tiff 32 bit", pillow_bytes(wide, "TIFF"), wide
    yield "tiff float", pillow_bytes(wide.convert("F"), "TIFF"), wide.convert("F")
    yield "tiff palette", pillow_bytes(palette, "TIFF"), palette.convert("RGB")
    yield "tiff bilevel", pillow_bytes(grey.convert("1"), "TIFF", compression="group4"), grey.convert("1").convert("L")
    yield "tiff cmyk", pillow_bytes(rgb.convert("CMYK"), "TIFF"), rgb.convert("CMYK")
    yield "tiff rgba", pillow_bytes(Image.fromarray(noise, "RGBA"), "TIFF"), Image.fromarray(noise, "RGBA")
    yield "tiff of several pages", pillow_bytes(grey, "TIFF", save_all=True, append_images=[rgb]), grey
    for orientation in (3, 6, 8):
        turned = pillow_bytes(rgb, "TIFF", tiffinfo={274: orientation})
        yield f"tiff with orientation {orientation}", turned, opened(turned)
    for mode in ("1", "P", "L", "RGB", "RGBA"):
        picture = {"1": grey.convert("1"), "P": palette, "L": grey, "RGB": rgb, "RGBA": Image.fromarray(noise, "RGBA")}[mode]
        content = pillow_bytes(picture, "BMP")
        expected = opened(content)
        yield f"bmp {mode}", content, expected.convert("L" if mode == "1" else "RGB" if mode == "P" else expected.mode)
    yield "webp lossless", pillow_bytes(rgb, "WEBP", lossless=True), rgb
    yield "jpeg 2000", pillow_bytes(rgb, "JPEG2000", irreversible=False), rgb
    yield "jpeg 2000 grey", pillow_bytes(grey, "JPEG2000", irreversible=False), grey


RASTERS = list(rasters())


@pytest.mark.parametrize("name, content, expected", RASTERS, ids=[case[0] for case in RASTERS])
def test_rasters_decode_like_pillow(tmp_path, name, content, expected):
    (tmp_path / "in").write_bytes(content)
    description = json.loads(tool("decode", tmp_path / "in", tmp_path / "out").stdout)
    want = np.asarray(expected)
    ours = np.fromfile(tmp_path / "out", dtype=want.dtype.newbyteorder("="))
    assert (description["width"], description["height"]) == expected.size
    assert np.array_equal(ours.reshape(want.shape), want)


def test_headers_are_read_like_pillow_without_decoding(tmp_path):
    picture = Image.fromarray(np.zeros((20, 30), np.uint16), "I;16")
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[269] = "Röntgen 1"  # DocumentName
    tags[305] = "Sensor"  # Software
    pages = io.BytesIO()
    picture.save(pages, "TIFF", dpi=(300, 150), tiffinfo=tags, save_all=True,
                 append_images=[picture, picture], compression="tiff_lzw")
    exif = Image.Exif()
    exif[0x0110] = "Kamera"  # Model
    cases = [
        pages.getvalue(),
        pillow_bytes(Image.new("RGB", (7, 5)), "JPEG", dpi=(72, 72), exif=exif.tobytes()),
        pillow_bytes(Image.new("RGBA", (3, 4)), "PNG", dpi=(96, 96)),
        pillow_bytes(Image.new("P", (3, 4)), "PNG"),
        pillow_bytes(Image.new("RGB", (9, 2)), "BMP"),
        pillow_bytes(Image.new("RGB", (9, 2)), "WEBP"),
        pillow_bytes(Image.new("L", (9, 2)), "JPEG2000"),
    ]
    for content in cases:
        (tmp_path / "in").write_bytes(content)
        ours = json.loads(tool("probe", tmp_path / "in").stdout)
        judge = Image.open(io.BytesIO(content))
        assert (ours["format"], ours["width"], ours["height"]) == (judge.format, *judge.size)
        assert ours["mode"] == judge.mode
        assert ours["frame_count"] == getattr(judge, "n_frames", 1)
        if "dpi" in judge.info:
            assert ours["dpi"] == pytest.approx(list(judge.info["dpi"]), abs=0.01)
        if judge.format == "TIFF":
            assert ours["compression"] == judge.info["compression"]
            assert ours["tags"]["DocumentName"] == judge.tag_v2[269] and ours["tags"]["Software"] == "Sensor"
        if judge.format == "JPEG":
            assert ours["tags"]["Model"] == "Kamera"


# Conversion


def normalized_by_pillow(image):
    """What the conversion makes of a decoded raster before it encodes it."""
    if image.mode in ("I;16", "I;16B", "I"):
        values = np.asarray(image.convert("I") if image.mode != "I" else image).astype(np.int64)
        low, high = int(values.min()), int(values.max())
        if high > low:
            return ((values - low) * (255.0 / (high - low))).astype(np.uint8)
        return (values * 0.0038910505836575876).astype(np.uint8)
    if image.mode in ("RGBA", "LA"):
        flat = Image.new("RGB", image.size, (255, 255, 255))
        flat.paste(image, mask=image.split()[-1])
        return np.asarray(flat)
    if image.mode == "P":
        return np.asarray(image.convert("RGB"))
    return np.asarray(image)


@pytest.mark.parametrize("name, content, expected", [case for case in RASTERS if "jpeg" not in case[0]],
                         ids=[case[0] for case in RASTERS if "jpeg" not in case[0]])
def test_rasters_become_png_as_the_normalisation_says(tmp_path, name, content, expected):
    if expected.mode in ("F", "CMYK"):
        pytest.skip("no rule of the conversion names this layout")
    description, png = convert(tmp_path, content, "PNG ", filename="bild.tiff" if "tiff" in name else "")
    assert description["mimetype"] == "image/png"
    assert np.array_equal(pixels_of(png), normalized_by_pillow(expected))


def test_stretching_of_deep_grey_and_the_names_and_passes_of_the_conversion(tmp_path):
    ramp = Image.fromarray(np.array([[1000, 2000, 3000]], np.uint16), "I;16")
    _, png = convert(tmp_path, pillow_bytes(ramp, "TIFF"), "png", "image/tiff", r"C:\archiv\a.b.tif")
    assert pixels_of(png).tolist() == [[0, 127, 255]]
    for value, level in ((65535, 255), (1000, 3)):
        flat = Image.fromarray(np.full((2, 2), value, np.uint16), "I;16")
        description, png = convert(tmp_path, pillow_bytes(flat, "TIFF"), "tif", "image/tiff", "a.tiff")
        assert description == {"mimetype": "image/tiff", "filename": "a.tif", "size": len(png)}
        written = Image.open(io.BytesIO(png))
        assert (written.mode, written.info["compression"]) == ("L", "tiff_adobe_deflate")
        assert np.asarray(written).tolist() == [[level] * 2] * 2

    jpeg = pillow_bytes(Image.new("RGB", (4, 4), (200, 10, 10)), "JPEG")
    description, same = convert(tmp_path, jpeg, "JPEG", "image/jpeg", "P_1\\x.jpg")
    assert (same, description["mimetype"], description["filename"]) == (jpeg, "image/jpeg", "P_1\\x.jpg")
    png_bytes = pillow_bytes(Image.new("RGB", (4, 4)), "PNG")
    description, same = convert(tmp_path, png_bytes, "png", "", "x.png")
    assert (same, description["mimetype"]) == (png_bytes, "application/octet-stream")
    description, same = convert(tmp_path, jpeg, "bmp", "image/jpeg", "x.jpg")
    assert same == jpeg
    description, webp = convert(tmp_path, png_bytes, "webp", "", "")
    assert (description["filename"], Image.open(io.BytesIO(webp)).format) == ("image.webp", "WEBP")

    transparent = Image.new("RGBA", (2, 1), (0, 0, 0, 0))
    description, converted = convert(tmp_path, pillow_bytes(transparent, "PNG"), "jpg", "image/png", "t.png")
    assert description["filename"] == "t.jpg" and pixels_of(converted).min() > 250

    done, _ = convert(tmp_path, jpeg, "dicom", "image/jpeg", "x.jpg", check=False)
    assert done.returncode == 1 and "nicht als DICOM vor" in done.stderr.decode()
    dicom = (PYDICOM_DATA / "test_files" / "CT_small.dcm").read_bytes()
    _, same = convert(tmp_path, dicom, "DCM", "image/tiff", "x.dcm")
    assert same == dicom
    done, _ = convert(tmp_path, dicom, "png", "", "", check=False)
    assert done.returncode == 1


def test_dicom_with_alpha_loses_it_as_jpeg_and_keeps_it_as_png(tmp_path):
    dataset = pydicom.dcmread(write_dicom(tmp_path / "rgb.dcm", np.zeros((1, 2, 2, 3), np.uint8), "RGB"))
    dataset.SamplesPerPixel = 4
    dataset.PhotometricInterpretation = "ARGB"
    dataset.PixelData = np.array([[[0, 0, 0, 0], [50, 100, 150, 200]], [[10, 20, 30, 40], [5, 6, 7, 255]]],
                                 np.uint8).tobytes()
    dataset.save_as(tmp_path / "rgba.dcm")
    content = (tmp_path / "rgba.dcm").read_bytes()
    _, png = convert(tmp_path, content, "png", "application/dicom", "a.dcm")
    assert Image.open(io.BytesIO(png)).mode == "RGBA"
    _, jpeg = convert(tmp_path, content, "jpg", "application/dicom", "a.dcm")
    assert Image.open(io.BytesIO(jpeg)).mode == "RGB"


def test_thumbnails_fit_the_box_like_pillows(tmp_path):
    picture = Image.fromarray(np.random.default_rng(3).integers(0, 256, (301, 997, 3), dtype=np.uint8))
    for box in ((200, 200), (64, 300), (1000, 1000)):
        (tmp_path / "in").write_bytes(pillow_bytes(picture, "PNG"))
        description = json.loads(tool("thumbnail", tmp_path / "in", *box, tmp_path / "out").stdout)
        judge = picture.copy()
        judge.thumbnail(box)
        assert (description["width"], description["height"]) == judge.size
        ours = np.fromfile(tmp_path / "out", np.uint8).reshape(np.asarray(judge).shape)
        assert np.abs(ours.astype(int) - np.asarray(judge).astype(int)).max() <= 2


# Bad input


def nested_sequences(depth):
    """An explicit little-endian file whose data set nests `depth` sequences of undefined length."""
    opening = struct.pack("<HH2sHI", 0x0008, 0x1115, b"SQ", 0, 0xFFFFFFFF) + struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF)
    closing = struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    meta_body = struct.pack("<HH2sH", 2, 0x10, b"UI", 20) + b"1.2.840.10008.1.2.1\0"
    meta = struct.pack("<HH2sHI", 2, 0, b"UL", 4, len(meta_body)) + meta_body
    return b"\0" * 128 + b"DICM" + meta + opening * depth + closing * depth


def lying_dicom(tmp_path, **overrides):
    path = write_dicom(tmp_path / "lie.dcm", np.zeros((1, 4, 4), np.uint16))
    dataset = pydicom.dcmread(path)
    for keyword, value in overrides.items():
        setattr(dataset, keyword, value)
    dataset.save_as(path)
    return path.read_bytes()


def lying_png(width, height):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\0" * 10_000_000)) + chunk(b"IEND", b""))


def damaged(content, seed):
    rng = random.Random(seed)
    data = bytearray(content)
    if seed % 3 == 0:
        return bytes(data[: rng.randrange(len(data))])
    for _ in range(rng.randrange(1, 12)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def test_hostile_files_are_refused_without_a_crash(tmp_path):
    (tmp_path / "in").write_bytes(nested_sequences(30_000))
    done = tool("attributes", tmp_path / "in", check=False)
    assert done.returncode == 1 and "verschachtelt" in done.stderr.decode()
    (tmp_path / "in").write_bytes(nested_sequences(50))
    assert tool("attributes", tmp_path / "in").returncode == 0

    hostile = {
        "frames beyond the data": lying_dicom(tmp_path, NumberOfFrames=1000),
        "rows that overflow": lying_dicom(tmp_path, Rows=65535, Columns=65535, NumberOfFrames=2_000_000_000),
        "png of 100,000 by 100,000 pixels": lying_png(100_000, 100_000),
        "png larger than its data": lying_png(5000, 5000),
    }
    palette = io.BytesIO()
    Image.new("P", (4, 4), 0).save(palette, "BMP")
    out_of_range = bytearray(palette.getvalue())
    out_of_range[-16:] = b"\xff" * 16  # indices 255 of a palette with fewer colours
    hostile["bmp palette index out of range"] = bytes(out_of_range)
    for name, content in hostile.items():
        (tmp_path / "in").write_bytes(content)
        for command in ("pixels", "decode") if "png" not in name and "bmp" not in name else ("decode",):
            done = tool(command, tmp_path / "in", tmp_path / "out", check=False)
            if name == "bmp palette index out of range" and done.returncode == 0:
                continue  # a reader may also take the colours that the palette block holds
            assert done.returncode == 1, (name, command, done.returncode, done.stderr)


def test_damaged_files_give_an_error_or_a_picture(tmp_path):
    sources = [(path.read_bytes(), "dicom") for path in (PYDICOM_DATA / "test_files").glob("*.dcm")
               if path.name in ("MR_small_RLE.dcm", "JPEG2000.dcm", "SC_rgb_jpeg_dcmtk.dcm", "image_dfl.dcm",
                                "MR_small_jpeg_ls_lossless.dcm", "JPGExtended.dcm", "SC_rgb_jpeg_gdcm.dcm",
                                "emri_small.dcm", "rtdose.dcm")]
    sources += [(content, "raster") for name, content, _ in RASTERS]
    for index, (content, kind) in enumerate(sources):
        for seed in range(12):
            (tmp_path / "in").write_bytes(damaged(content, seed * 100 + index))
            command = "pixels" if kind == "dicom" else "decode"
            done = tool(command, tmp_path / "in", tmp_path / "out", check=False)
            assert done.returncode in (0, 1), (index, seed, done.returncode, done.stderr[-300:])
