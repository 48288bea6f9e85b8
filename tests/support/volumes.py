"""Multi-frame DICOM volumes written by pydicom, and numpy renderings of their views to judge ours by."""

import io
import math
import subprocess

import numpy as np
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import (JPEG2000Lossless, DeflatedExplicitVRLittleEndian, ExplicitVRBigEndian,
                         ExplicitVRLittleEndian, ImplicitVRLittleEndian, JPEGLosslessP14, JPEGLosslessSV1,
                         JPEGLSLossless, RLELossless, generate_uid)

NATIVE_SYNTAXES = [ImplicitVRLittleEndian, ExplicitVRLittleEndian, ExplicitVRBigEndian, DeflatedExplicitVRLittleEndian]
# Encoded by the DICOM toolkit's command-line programs, from a file in explicit VR little endian.
TOOL_SYNTAXES = {
    JPEGLosslessP14: ["dcmcjpeg", "+el"],
    JPEGLosslessSV1: ["dcmcjpeg", "+e1"],
    JPEGLSLossless: ["dcmcjpls", "+el"],
}
LOSSLESS_SYNTAXES = NATIVE_SYNTAXES + [RLELossless, JPEGLosslessP14, JPEGLosslessSV1, JPEGLSLossless, JPEG2000Lossless]


def volume_array(frames=9, rows=21, cols=26, dtype=np.uint16, low=0, high=4096, seed=7):
    """Smooth enough that interpolation matters, noisy enough that every voxel counts."""
    generator = np.random.default_rng(seed)
    z, y, x = np.meshgrid(np.arange(frames), np.arange(rows), np.arange(cols), indexing="ij")
    ramp = (x * 97 + y * 53 + z * 211) % (high - low)
    noise = generator.integers(0, 300, size=ramp.shape)
    return np.clip(ramp + noise + low, low, high - 1).astype(dtype)


def cone_beam_array(frames=400, rows=400, cols=400, seed=11):
    """A seeded head-like cone-beam CT: soft tissue with air pockets, a jaw of bone with teeth, and quantum noise of a
    few grey levels on every voxel once windowed at 1900 / 3200 / 600, which saturates almost nothing."""
    generator = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    y = y / (rows - 1) * 2 - 1
    x = x / (cols - 1) * 2 - 1
    angle = np.arctan2(y + 0.45, x)
    radius = np.hypot(x, y + 0.45)
    volume = np.empty((frames, rows, cols), np.uint16)
    for f in range(frames):
        z = f / max(1, frames - 1) * 2 - 1
        tissue = 1400 + 180 * np.cos(3 * x + 2 * z) * np.sin(2 * y - z)
        picture = np.where(np.hypot(x / 0.97, y / 0.97) < 1, tissue, 900)
        picture = np.where(np.hypot(x + 0.35 * z, y + 0.55) < 0.12 + 0.05 * z, 800, picture)
        arch = np.abs(radius - (0.55 + 0.08 * z)) < 0.06 + 0.02 * np.cos(5 * z)
        picture = np.where(arch & (np.sin(angle) > -0.2), 2500 + 300 * np.sin(angle * 7 + z), picture)
        teeth = arch & (np.cos(angle * 16) > 0.55) & (z > -0.2) & (np.sin(angle) > 0)
        picture = np.where(teeth, 3250, picture)
        noise = generator.standard_normal((rows, cols), dtype=np.float32) * 34
        volume[f] = np.clip(picture + noise, 0, 4095).astype(np.uint16)
    return volume


def jaw_array(frames=400, rows=400, cols=400, seed=23, noise=60):
    """A seeded scan of a lower face over the whole 16-bit range, made for the window 30720 / 57344: air, soft tissue
    with an airway, a shell of skull, a jaw band of bone with 16 teeth of enamel, dentine and pulp, and Gaussian noise
    whose standard deviation is `noise`. Through that window a grey level is 225 values, so with the default noise most
    neighbouring pixels are equal and large areas hold few values. Enamel lies at the top of the window."""
    generator = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    y = y / (rows - 1) * 2 - 1
    x = x / (cols - 1) * 2 - 1
    head = (x / 0.9) ** 2 + (y / 0.82) ** 2
    centre_y = 0.25
    radius = np.hypot(x, y - centre_y)
    angle = np.arctan2(centre_y - y, x)
    # The teeth stand evenly along the front of the arch.
    tooth_angles = np.linspace(0.12 * np.pi, 0.88 * np.pi, 16, dtype=np.float32)
    volume = np.empty((frames, rows, cols), np.uint16)
    for f in range(frames):
        z = f / max(1, frames - 1) * 2 - 1
        picture = np.full((rows, cols), 700, np.float32)
        picture = np.where(head < 1, 17000 + 1500 * np.cos(2.5 * x - z) * np.cos(3 * y + z), picture)
        if z > -0.1:
            picture = np.where((head > 0.84) & (head < 1), 39000 + 2500 * np.sin(5 * x + 3 * z), picture)
        picture = np.where(np.hypot(x + 0.05 * z, y - 0.55) < 0.09 + 0.03 * z, 900, picture)
        arch_radius = 0.58 - 0.06 * z
        band = (np.abs(radius - arch_radius) < 0.08) & (angle > 0) & (angle < np.pi)
        picture = np.where(band, 35000 + 3000 * np.cos(6 * angle + 2 * z), picture)
        if -0.35 < z < 0.45:
            for tooth in tooth_angles:
                tooth_x = arch_radius * np.cos(tooth)
                tooth_y = centre_y - arch_radius * np.sin(tooth)
                distance = np.hypot(x - tooth_x, y - tooth_y)
                size = 0.05 - 0.03 * max(0.0, -z)
                picture = np.where(distance < size, 61000 if z > 0.15 else 47000, picture)
                picture = np.where(distance < size * 0.3, 21000, picture)
        grain = generator.standard_normal((rows, cols), dtype=np.float32) * noise
        volume[f] = np.clip(picture + grain, 0, 65535).astype(np.uint16)
    return volume


def write_volume(path, array, syntax=ExplicitVRLittleEndian, *, photometric="MONOCHROME2", slope=None,
                 intercept=None, pixel_spacing=(0.3, 0.25), **attributes):
    """A CT image of `array` ([frame][row][column]) in `syntax`; further attributes by keyword."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax if syntax in NATIVE_SYNTAXES else ExplicitVRLittleEndian
    data = Dataset()
    data.file_meta = meta
    data.SOPClassUID = meta.MediaStorageSOPClassUID
    data.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    data.Modality = "CT"
    frames, rows, cols = array.shape
    data.NumberOfFrames = frames
    data.Rows, data.Columns = rows, cols
    data.SamplesPerPixel = 1
    data.PhotometricInterpretation = photometric
    bits = array.dtype.itemsize * 8
    data.BitsAllocated = data.BitsStored = bits
    data.HighBit = bits - 1
    data.PixelRepresentation = 1 if array.dtype.kind == "i" else 0
    if pixel_spacing:
        data.PixelSpacing = list(pixel_spacing)
    if slope is not None:
        data.RescaleSlope = slope
    if intercept is not None:
        data.RescaleIntercept = intercept
    for name, value in attributes.items():
        setattr(data, name, value)
    big_endian = syntax == ExplicitVRBigEndian
    data.is_little_endian = not big_endian
    data.is_implicit_VR = syntax == ImplicitVRLittleEndian
    data.PixelData = array.astype(array.dtype.newbyteorder(">" if big_endian else "<")).tobytes()
    if syntax == RLELossless:
        data.compress(RLELossless, array)
    elif syntax == JPEG2000Lossless:
        frames = []
        for frame in array:
            encoded = io.BytesIO()
            Image.fromarray(frame).save(encoded, "JPEG2000", irreversible=False, no_jp2=True)
            frames.append(encoded.getvalue())
        data.PixelData = encapsulate(frames)
        data["PixelData"].is_undefined_length = True
        data["PixelData"].VR = "OB"
        data.file_meta.TransferSyntaxUID = JPEG2000Lossless
        data.is_little_endian, data.is_implicit_VR = True, False
    data.save_as(path, write_like_original=False)
    if syntax in TOOL_SYNTAXES:
        subprocess.run([*TOOL_SYNTAXES[syntax], path, path], check=True, capture_output=True)
    return path


def window(values, center, width, black_level=None, slope=1.0, intercept=0.0):
    """The 8-bit window in 32-bit floats with truncation."""
    rescaled = values.astype(np.float32) * float(slope) + float(intercept)
    low, high = center - width / 2, center + width / 2
    if black_level is not None:
        low = max(low, black_level)
    scale = 255 / max(1, high - low)
    return np.clip((rescaled - low) * scale, 0, 255).astype(np.uint8)


def slice_view(volume, axis, index):
    """Display orientation: axial and sagittal turned by 180 degrees, coronal flipped top to bottom."""
    frames, rows, cols = volume.shape
    if axis == "sagittal":
        return volume[:, :, min(max(index, 0), cols - 1)][::-1, ::-1]
    if axis == "coronal":
        return volume[:, min(max(index, 0), rows - 1), :][::-1, :]
    return volume[min(max(index, 0), frames - 1)][::-1, ::-1]


def resample(points, count):
    distances = [0.0]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        distances.append(distances[-1] + math.hypot(x1 - x0, y1 - y0))
    total = distances[-1]
    if len(points) < 2 or total <= 0:
        return list(points)
    result = []
    for i in range(count):
        d = i / max(1, count - 1) * total
        segment = 1
        while segment < len(points) - 1 and distances[segment] < d:
            segment += 1
        d0, d1 = distances[segment - 1], distances[segment]
        t = 0.0 if d1 == d0 else (d - d0) / (d1 - d0)
        (x0, y0), (x1, y1) = points[segment - 1], points[segment]
        result.append((x0 + (x1 - x0) * t, y0 + (y1 - y0) * t))
    return result


def curve_geometry(points, rows, cols, count):
    """Raw pixel positions of the resampled curve and its unit normals, as 32-bit floats."""
    curve = resample([(1.0 - p["x"], 1.0 - p["y"]) for p in points], count)
    x = (np.array([p[0] for p in curve]) * (cols - 1)).astype(np.float32)
    y = (np.array([p[1] for p in curve]) * (rows - 1)).astype(np.float32)
    dx = np.concatenate([x[1:], x[-1:]]) - np.concatenate([x[:1], x[:-1]])
    dy = np.concatenate([y[1:], y[-1:]]) - np.concatenate([y[:1], y[:-1]])
    length = np.sqrt(dx ** 2 + dy ** 2)
    length[length == 0] = 1.0
    tangent_x, tangent_y = dx / length, dy / length
    return x, y, tangent_x, tangent_y, -tangent_y, tangent_x


def bilinear(volume, sample_x, sample_y):
    """Every frame at once at the given positions, clamped so that the 2 x 2 square lies inside."""
    frames, rows, cols = volume.shape
    sample_x = np.clip(sample_x, 0, cols - 2)
    sample_y = np.clip(sample_y, 0, rows - 2)
    x0 = np.floor(sample_x).astype(np.int32)
    y0 = np.floor(sample_y).astype(np.int32)
    tx = sample_x - x0
    ty = sample_y - y0
    v = volume.astype(np.float64)
    top = v[:, y0, x0] * (1 - tx) + v[:, y0, x0 + 1] * tx
    bottom = v[:, y0 + 1, x0] * (1 - tx) + v[:, y0 + 1, x0 + 1] * tx
    return top * (1 - ty) + bottom * ty


def panorama_view(volume, points, *, spacing_x, thickness=30.0, count=1000, samples=24):
    """Rows are frames, the last on top; columns are curve positions, the last on the left."""
    x, y, _, _, normal_x, normal_y = curve_geometry(points, volume.shape[1], volume.shape[2], count)
    thickness_px = max(1.0, thickness / max(0.001, spacing_x))
    offsets = np.linspace(-thickness_px / 2, thickness_px / 2, samples, dtype=np.float32)
    sample_x = x[None, :] + normal_x[None, :] * offsets[:, None]
    sample_y = y[None, :] + normal_y[None, :] * offsets[:, None]
    return bilinear(volume, sample_x, sample_y).max(axis=1).astype(np.float32)[::-1, ::-1]


def reformat_view(volume, points, *, spacing_x, mode="tsa", index, count=700, samples=320, width_mm=60.0):
    x, y, tangent_x, tangent_y, normal_x, normal_y = curve_geometry(points, volume.shape[1], volume.shape[2], count)
    direction_x, direction_y = (tangent_x, tangent_y) if mode == "longitudinal" else (normal_x, normal_y)
    width_px = max(1.0, width_mm / max(0.001, spacing_x))
    offsets = np.linspace(-width_px / 2, width_px / 2, samples, dtype=np.float32)
    plane = bilinear(volume, x[index] + direction_x[index] * offsets, y[index] + direction_y[index] * offsets)
    plane = plane[::-1]
    return plane[:, ::-1] if mode == "longitudinal" else plane
