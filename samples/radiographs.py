"""Drawn dental images, and the file formats in which archives keep them.

Radiographs are arrays of 16-bit grey values, photos 8-bit RGB. The same arguments give the same
picture, and one `seed` stands for one mouth: its fillings show in every view.
"""

import hashlib
import io
import random
from datetime import datetime

import numpy as np
import pydicom
from PIL import Image, ImageDraw, ImageFilter
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

from .teeth import Tooth, dentition, ramp

VOXEL_SIZE = 0.5  # millimetres, for a volume of the default size


def _grid(size, left, top, width):
    """The millimetre coordinates of the pixels: a row of x and a column of y."""
    step = np.float32(width / size[0])
    x = left + step * np.arange(size[0], dtype=np.float32)
    y = top + step * np.arange(size[1], dtype=np.float32)
    return x[None, :], y[:, None]


def _texture(generator, size, cells):
    """Smooth noise with `cells` bumps across the picture."""
    coarse = generator.standard_normal((max(2, cells * size[1] // size[0]), cells), dtype=np.float32)
    return np.asarray(Image.fromarray(coarse).resize(size, Image.BICUBIC))


def _ellipse(x, y, centre, radii):
    """1 at the centre, 0 on the outline, negative outside."""
    return 1 - np.hypot((x - centre[0]) / radii[0], (y - centre[1]) / radii[1])


def _treatment(seed, tooth):
    if tooth.place < 4:
        return None
    choices = [None, "filling", "root filling", "missing"]
    return random.Random(f"{seed}/{tooth.number}").choices(choices, [12, 5, 1, 8 if tooth.place == 8 else 0])[0]


def _draw_tooth(density, x, y, tooth, edge, tilt, seed):
    """Adds a tooth whose biting edge is at the point `edge`."""
    treatment = _treatment(seed, tooth)
    columns = np.flatnonzero(np.abs(x[0] - edge[0]) < 13)
    rows = np.flatnonzero(np.abs((y[:, 0] - edge[1]) * tooth.direction - 13) < 16)
    if treatment == "missing" or not columns.size or not rows.size:
        return
    window = slice(rows[0], rows[-1] + 1), slice(columns[0], columns[-1] + 1)
    right, rootward = x[:, window[1]] - edge[0], (y[window[0]] - edge[1]) * tooth.direction
    across = right * np.cos(tilt) - rootward * np.sin(tilt)
    along = right * np.sin(tilt) + rootward * np.cos(tilt)

    depth, enamel, pulp = tooth.tissues(across, along)
    in_bone = ramp(along - tooth.crown_height - 1.5, 1.5)
    patch = np.sqrt(np.clip(depth / 2.2, 0, 1)) * np.interp(along, [8, 13, tooth.length], [0.42, 0.27, 0.13])
    patch += 0.22 * enamel + (0.3 if treatment == "root filling" else -0.15) * pulp
    ligament, socket_wall = np.exp(-(((depth + 0.1) / 0.16) ** 2)), np.exp(-(((depth + 0.5) / 0.22) ** 2))
    patch += in_bone * (0.06 * socket_wall - 0.08 * ligament)
    if treatment:
        cavity = _ellipse(across, along + 0.4 * np.sin(across * 1.7), (tooth.side * 0.9, 1.5), (tooth.width * 0.36, 2.4))
        patch += 0.6 * ramp(cavity, 0.08) * ramp(depth - 0.1, 0.2)
    density[window] += patch


def _expose(density, generator):
    grain = generator.standard_normal(density.shape, dtype=np.float32) * 0.009
    return (np.clip(np.tanh(density * 1.15) * 1.08 + grain, 0, 1) * 4095).astype(np.uint16) * 16


def intraoral(tooth=36, seed=0, size=(800, 600)):
    """A periapical radiograph of a tooth and its neighbours."""
    generator = np.random.default_rng([seed, tooth])
    centre = Tooth(tooth)
    height = 40 * size[1] / size[0]
    x, y = _grid(size, centre.position - 20, centre.direction * 11.5 - height / 2, 40)
    crest = y * centre.direction - 10 + 0.6 * _texture(generator, size, 7)
    trabeculae = 0.022 * _texture(generator, size, 70) + 0.02 * _texture(generator, size, 32)
    density = 0.07 + ramp(crest, 2.5) * (0.2 + trabeculae + 0.02 * _texture(generator, size, 6))
    for neighbour in dentition():
        if neighbour.direction == centre.direction:
            tilt = neighbour.side * 0.012 * neighbour.place + generator.normal(0, 0.025)
            _draw_tooth(density, x, y, neighbour, (neighbour.position, generator.normal(0, 0.2)), tilt, seed)
    return _expose(density, generator)


# The left half of the lower jaw as a panoramic unit unrolls it, from the chin round to the gums.
_MANDIBLE = [
    (0, 54), (30, 53), (62, 45), (92, 33), (106, 22), (108, 0), (112, -28), (120, -46), (116, -54), (106, -53),
    (104, -40), (96, -31), (88, -40), (84, -48), (80, -30), (81, -8), (74, 3), (55, 11), (30, 17), (0, 20),
]  # fmt: skip


def _mandible(x, y, size):
    """The bone of the lower jaw and its dense rim."""
    outline = np.array(_MANDIBLE + [(-px, py) for px, py in reversed(_MANDIBLE[1:-1])], dtype=float)
    for _ in range(3):
        following = np.roll(outline, -1, axis=0)
        outline = np.stack([0.75 * outline + 0.25 * following, 0.25 * outline + 0.75 * following], 1).reshape(-1, 2)
    scale = 1 / (x[0, 1] - x[0, 0])
    mask = Image.new("L", size)
    ImageDraw.Draw(mask).polygon([((px - x[0, 0]) * scale, (py - y[0, 0]) * scale) for px, py in outline], 255)
    bone, core = (np.asarray(mask.filter(ImageFilter.GaussianBlur(r * scale)), np.float32) / 255 for r in (0.5, 3))
    return bone, bone * (1 - core)


def panoramic(seed=0, size=(1600, 800)):
    """A panoramic radiograph of both jaws."""
    generator = np.random.default_rng([seed, 1])
    x, y = _grid(size, -130, -130 * size[1] / size[0], 260)
    side = np.abs(x)
    curvature = 0.0028
    below_bite = y - (9 - curvature * x**2)
    trabeculae = 0.014 * _texture(generator, size, 300) + 0.014 * _texture(generator, size, 110)
    clouds = _texture(generator, size, 22)

    mandible, rim = _mandible(x, y, size)
    nerve_canal = np.exp(-(((y - 37 + 0.0052 * (side - 15) ** 2) / 1.6) ** 2)) * ramp(side - 24, 4) * ramp(98 - side, 9)
    maxilla = ramp(-below_bite - 9.5, 2.5) * ramp(76 - side, 10)
    sinus = _ellipse(side, y + 1.2 * clouds, (45, -35), (24, 17))
    nose = _ellipse(side, y + clouds, (9, -42), (7.5, 18))
    orbit = _ellipse(side, y, (47, -70), (24, 14))
    density = 0.1 + 0.012 * clouds + 0.06 * ramp(_ellipse(x, y, (0, -10), (128, 75)), 0.3)
    density += mandible * (0.17 + trabeculae - 0.05 * nerve_canal) + 0.3 * rim * ramp(below_bite - 22, 12)
    density += maxilla * (0.17 + trabeculae)
    for cavity in (sinus, nose, orbit):
        density += 0.06 * np.exp(-((cavity / 0.05) ** 2)) - 0.15 * ramp(cavity - 0.08, 0.2)
    palate = np.exp(-(((y + 24 + 0.0012 * x**2) / 1.2) ** 2)) * ramp(70 - side, 25)
    cheekbone = np.exp(-(((y + 42 + 0.3 * (side - 70)) / 4) ** 2)) * ramp(side - 68, 12)
    spine = np.exp(-(((side - 128 + 0.002 * y**2) / 9) ** 2)) * ramp(np.sin(y / 2.7) + 0.7, 0.9) * ramp(y + 30, 20)
    density += 0.13 * palate + 0.1 * cheekbone + 0.16 * spine + 0.05 * np.exp(-((x / 16) ** 2))
    density -= 0.07 * np.exp(-((below_bite / 7) ** 2)) * ramp(76 - side, 12)

    for tooth in dentition():
        edge = tooth.position, 9 - curvature * tooth.position**2 + tooth.direction * 0.9
        tilt = tooth.direction * 1.3 * curvature * tooth.position + generator.normal(0, 0.02)
        _draw_tooth(density, x, y, tooth, edge, tilt, seed)
    return _expose(density, generator)


def photo(seed=0, size=(1200, 800)):
    """A frontal colour photograph of the closed teeth."""
    generator = np.random.default_rng([seed, 2])
    x, y = _grid(size, -33, -33 * size[1] / size[0], 66)
    y = y + 0.003 * x**2

    def paint(picture, colour, coverage):
        picture += (np.array(colour, np.float32) - picture) * coverage[..., None]

    picture = np.full((size[1], size[0], 3), (222, 128, 132), np.float32)
    paint(picture, (176, 70, 84), ramp(np.abs(y) - 14 + _texture(generator, size, 14), 7))
    paint(picture, (48, 14, 18), ramp(3 - np.abs(y - 1.5), 1.5) * np.ones_like(x))
    # The arch bends away from the camera, which narrows the side teeth.
    arch = 31 * np.arcsin(np.clip(x / 31, -1, 1))
    for tooth in reversed(dentition(6)):
        columns = np.flatnonzero(np.abs(arch[0] - tooth.position) < tooth.width / 2 + 0.3)
        if not columns.size:
            continue
        window = np.s_[:, columns[0] : columns[-1] + 1]
        across = arch[window] - tooth.position
        along = (y[window] - 1.2) * tooth.direction + (1.2 if tooth.direction > 0 else 0) + generator.normal(0, 0.15)
        gum_line = tooth.crown_height - along - 4 * np.abs(2 * across / tooth.width) ** 2.5
        depth = np.minimum(tooth.crown_depth(across * 0.96, along), gum_line)
        paint(picture[window], (120, 62, 60), 0.6 * ramp(depth + 0.15, 0.4))
        paint(picture[window], (240, 232, 212), ramp(depth - 0.05, 0.15))
        paint(picture[window], (205, 176, 128), ramp(depth, 0.15) * np.clip(0.5 - depth / 3 + along / 30, 0, 0.7))
        paint(picture[window], (255, 255, 255), 0.7 * np.exp(-((across + 0.8) ** 2) / 0.5 - (along - 5) ** 2 / 4))
    picture *= (1 - 0.75 * np.clip(np.abs(x) / 31, 0, 1) ** 3)[..., None]
    mouth = _ellipse(x, y - 0.003 * x**2, (0, 0), (31, 17))
    paint(picture, (172, 84, 90), ramp(-mouth, 0.04))
    paint(picture, (224, 172, 148), ramp(-mouth - 0.2, 0.12))
    picture += 2.5 * _texture(generator, size, 300)[..., None]
    return np.clip(picture, 0, 255).astype(np.uint8)


def volume(seed=0, size=192, frames=144):
    """A cone-beam scan of both jaws: 12-bit values by frame, row and column; frame 0 is the lowest."""
    generator = np.random.default_rng([seed, 3])
    x, y = _grid((size, size), -48, -48, 96)
    down = (36 - np.arange(frames, dtype=np.float32) * 72 / frames)[:, None, None]

    # For each column of voxels: the nearest place on the dental arch, and its distance from there.
    angle = np.linspace(-1.75, 1.75, 240, dtype=np.float32)
    arch_x, arch_y = -28 * np.sin(angle) - 1.5 * angle, 32 - 20 * angle**2
    arch_length = np.concatenate([[0], np.cumsum(np.hypot(np.diff(arch_x), np.diff(arch_y)))])
    distances = np.hypot(x[..., None] - arch_x, y[..., None] - arch_y)
    position, offset = (arch_length - arch_length[-1] / 2)[distances.argmin(2)], distances.min(2)

    soft_tissue = ramp(_ellipse(x, y, (0, -4), (46, 49)), 0.03) * ramp(_ellipse(x, y, (0, -30), (9, 6)) * -1, 0.2)
    mandible = np.minimum(6.2 - offset, 6.2 - np.hypot(offset, np.abs(down - 20) - 5) * (np.abs(down - 20) > 5))
    maxilla = np.minimum(5 - down * 0.08 - offset, -down - 9)
    palate = np.minimum(1.5 - np.abs(down + 22), 20 * _ellipse(x, y, (0, 0), (27, 30)))
    bone = np.maximum(np.maximum(mandible, maxilla), palate)
    voxels = 120 + 880 * soft_tissue + ramp(bone, 0.7) * (550 + 750 * ramp(1.5 - bone, 0.9))
    sinus = 1 - np.sqrt(((np.abs(x) - 22) / 11) ** 2 + (y / 16) ** 2 + ((down + 35) / 11) ** 2)
    voxels += (150 - voxels) * ramp(sinus, 0.1)

    for tooth in dentition():
        treatment = _treatment(seed, tooth)
        if treatment == "missing":
            continue
        rows, columns = np.nonzero((np.abs(position - tooth.position) < tooth.width / 2 + 1.5) & (offset < 6))
        along = down[:, 0] * tooth.direction - 0.4
        depth, enamel, pulp = tooth.tissues(position[rows, columns] - tooth.position, along)
        aside = offset[rows, columns]
        thickness = np.interp(along, [0, 4, 10, tooth.length], [1.2 + 0.4 * tooth.place, 4.4, 3.8, 1.2])
        depth = -np.logaddexp(-1.5 * depth, -1.5 * (thickness - aside)) / 1.5
        enamel = np.maximum(enamel, ramp(1.1 - depth, 0.5) * ramp(tooth.crown_height - 1 - along, 2))
        value = 2500 + 950 * enamel + (1500 if treatment == "root filling" else -1300) * pulp * ramp(1.1 - aside, 0.6)
        voxels[:, rows, columns] += (value - voxels[:, rows, columns]) * ramp(depth, 0.5)
    voxels += 28 * generator.standard_normal(voxels.shape, dtype=np.float32)
    return np.clip(voxels, 0, 4095).astype(np.uint16)


def to_8_bit(pixels):
    """Stretches a radiograph over 0 to 255; 8-bit pictures stay as they are."""
    if pixels.dtype == np.uint8:
        return pixels
    low, high = int(pixels.min()), int(pixels.max())
    return ((pixels - low) * (255 / max(high - low, 1))).astype(np.uint8)


def encode(pixels, file_format, **options):
    """The bytes of a raster file. TIFF and PNG keep 16 bits; `options` go to Pillow."""
    output = io.BytesIO()
    Image.fromarray(pixels if file_format in ("TIFF", "PNG") else to_8_bit(pixels)).save(output, file_format, **options)
    return output.getvalue()


def preview(pixels, longest_side=400):
    """A small JPEG of a picture."""
    image = Image.fromarray(to_8_bit(pixels))
    image.thumbnail((longest_side, longest_side))
    return encode(np.asarray(image), "JPEG", quality=85)


def dicom(pixels, person=None, taken=datetime(2024, 5, 6, 9, 30), transfer_syntax=ExplicitVRLittleEndian,
          **attributes):
    """The bytes of a DICOM file of a grey picture, or of a volume (three axes), uncompressed or deflated.

    `attributes` are set last, by keyword; None removes one.
    """
    is_volume = pixels.ndim == 3
    bits = pixels.dtype.itemsize * 8
    fingerprint = hashlib.sha256(pixels.tobytes()).hexdigest()
    data = Dataset()
    data.SpecificCharacterSet = "ISO_IR 100"
    data.SOPClassUID = "1.2.840.10008.5.1.4.1.1." + ("13.1.3" if is_volume else "1.3")
    for keyword in ("SOPInstanceUID", "StudyInstanceUID", "SeriesInstanceUID"):
        setattr(data, keyword, generate_uid(entropy_srcs=[keyword, fingerprint, repr(person), str(taken)]))
    data.StudyDate = data.ContentDate = f"{taken:%Y%m%d}"
    data.StudyTime = data.ContentTime = f"{taken:%H%M%S}"
    data.Modality = "CT" if is_volume else "IO"
    data.Manufacturer = "Musterwerk Dental"
    data.ManufacturerModelName = "Muster 3D" if is_volume else "Muster 2D"
    if person:
        data.PatientName = f"{person.last_name}^{person.first_name}"
        data.PatientID = person.card_id
        data.PatientBirthDate = f"{person.birthday:%Y%m%d}" if person.birthday else ""
        data.PatientSex = person.sex
    data.SamplesPerPixel = 1
    data.PhotometricInterpretation = "MONOCHROME2"
    data.Rows, data.Columns = pixels.shape[-2:]
    data.BitsAllocated = data.BitsStored = bits
    data.HighBit = bits - 1
    data.PixelRepresentation = int(pixels.dtype.kind == "i")
    data.RescaleIntercept, data.RescaleSlope = 0, 1
    if is_volume:
        data.NumberOfFrames = len(pixels)
        data.PixelSpacing = [VOXEL_SIZE, VOXEL_SIZE]
        data.SliceThickness = VOXEL_SIZE
        data.WindowCenter, data.WindowWidth = 1900, 3200
    else:
        data.PixelSpacing = [0.05, 0.05]
        data.WindowCenter, data.WindowWidth = 2 ** (bits - 1), 2**bits
    data.PixelData = pixels.astype(pixels.dtype.newbyteorder("<")).tobytes()
    for keyword, value in attributes.items():
        if value is None:
            data.pop(pydicom.tag.Tag(keyword), None)
        else:
            setattr(data, keyword, value)

    data.file_meta = FileMetaDataset()
    data.file_meta.TransferSyntaxUID = transfer_syntax
    data.is_little_endian, data.is_implicit_VR = True, False
    output = io.BytesIO()
    pydicom.dcmwrite(output, data, write_like_original=False)
    return output.getvalue()
