"""The anatomy behind the drawn radiographs: sizes and outlines of teeth, in millimetres.

Teeth are numbered by the FDI scheme: the quadrant, then the place counted from the midline.
"""

from dataclasses import dataclass

import numpy as np

# By place: crown width in the upper and in the lower jaw, crown height, whole length.
_SIZES = {
    1: (8.6, 5.4, 10.0, 22.5),
    2: (6.6, 5.9, 9.2, 21.5),
    3: (7.6, 6.9, 10.2, 26.0),
    4: (7.1, 7.0, 8.2, 21.5),
    5: (6.8, 7.1, 7.8, 21.5),
    6: (10.4, 11.2, 7.5, 21.0),
    7: (9.8, 10.7, 7.2, 20.0),
    8: (9.0, 10.2, 6.8, 17.5),
}


@dataclass(frozen=True)
class Tooth:
    number: int

    @property
    def place(self):
        return self.number % 10

    @property
    def direction(self):
        """Where the root points on the vertical axis of a picture: -1 is up."""
        return -1 if self.number < 30 else 1

    @property
    def side(self):
        """-1 for the patient's right, which is the left of a picture."""
        return -1 if self.number // 10 in (1, 4) else 1

    @property
    def width(self):
        return _SIZES[self.place][0 if self.direction < 0 else 1]

    @property
    def crown_height(self):
        return _SIZES[self.place][2]

    @property
    def length(self):
        return _SIZES[self.place][3]

    @property
    def position(self):
        """The signed distance of the tooth's centre from the midline, along the arch."""
        before = sum(Tooth(self.number - step).width for step in range(1, self.place))
        return self.side * (before + self.width / 2)

    def crown_depth(self, across, along):
        """How far a point lies inside the crown; negative outside.

        `across` is measured from the tooth's axis, `along` from its biting edge towards the root.
        """
        half = self.width / 2
        bulge = np.interp(along / self.crown_height, [0, 0.2, 0.4, 0.7, 1, 1.5], [0.88, 0.98, 1, 0.9, 0.74, 0.6])
        if self.place >= 6:
            edge = 0.45 + 0.45 * np.cos(across / half * 2 * np.pi)
        elif self.place >= 3:
            edge = 1.9 * (np.hypot(across / half, 0.2) - 0.2)
        else:
            edge = 0.3 * (across / half) ** 2
        trunk_end = self.crown_height + (3.6 if self.place >= 6 else 1.5)
        flanks = half * bulge - np.abs(across)
        rounded = -np.logaddexp(-2.2 * flanks, -2.2 * (along - edge)) / 2.2
        return np.minimum(rounded, trunk_end - along)

    def roots(self, across, along):
        """For each root: how far a point lies inside it, and its distance from the root canal."""
        start = self.crown_height * 0.6
        progress = np.clip((along - start) / (self.length - start), 0, 1)
        offsets = (-0.2, 0.2) if self.place >= 6 else (0,)
        radius = self.width * (0.19 if self.place >= 6 else 0.37)
        for offset in offsets:
            centre = offset * self.width * (0.85 + 0.5 * np.sin(progress * 2.7)) + self.side * 1.3 * progress**3
            distance = np.abs(across - centre)
            depth = radius * np.sqrt(1 - progress**1.5 * 0.97) - distance
            yield np.minimum(depth, np.minimum(along - start, self.length - along)), distance

    def tissues(self, across, along):
        """The depth inside the whole tooth, and how much of a point is enamel and pulp (0 to 1)."""
        crown = self.crown_depth(across, along)
        height = along / self.crown_height
        chamber = np.hypot(across / (self.width * (0.22 if self.place >= 6 else 0.1)), (height - 0.92) / 0.24)
        depth, pulp = crown, ramp(1 - chamber, 0.35)
        canal_radius = np.interp(along, [self.crown_height, self.length], [0.5, 0.12])
        for root, distance in self.roots(across, along):
            depth = np.maximum(depth, root)
            pulp = np.maximum(pulp, ramp(canal_radius - distance, 0.3) * ramp(height - 0.95, 0.2) * ramp(root, 0.2))
        enamel = ramp(crown, 0.25) * ramp(np.interp(height, [0.25, 0.6, 1], [1.8, 1.1, -0.2]) - depth, 0.4)
        return depth, enamel, pulp


def ramp(value, softness):
    """A soft step from 0 to 1 around zero."""
    return np.clip(value / softness + 0.5, 0, 1)


def dentition(last_place=8):
    return [Tooth(quadrant * 10 + place) for quadrant in (1, 2, 3, 4) for place in range(1, last_place + 1)]
