"""Orvanis archives: a database, an image share and an import folder.

The database is an SQLite file, reached through its ODBC driver, with the columns that the program reads.
"""

import random
import sqlite3
import uuid
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path
from typing import Optional

from . import radiographs
from .people import people
from .teeth import Tooth

# Valid for SQLite and for PostgreSQL.
SCHEMA = """
CREATE TABLE "Patient" (
    "PatientId" INTEGER PRIMARY KEY, "Guid" VARCHAR(36) NOT NULL,
    "FirstName" VARCHAR(256) NOT NULL, "LastName" VARCHAR(256) NOT NULL,
    "Birthday" TIMESTAMP, "CardId" VARCHAR(64), "IsDeleted" BOOLEAN NOT NULL DEFAULT FALSE);
CREATE TABLE "MediaBaseDescriptor" ("MediaBaseDescriptorId" INTEGER PRIMARY KEY);
CREATE TABLE "MediaBaseDescriptorLocalization" (
    "Id" INTEGER PRIMARY KEY, "CultureCode" VARCHAR(20) NOT NULL, "ShortName" VARCHAR(600) NOT NULL,
    "MediaDescriptorId" INTEGER NOT NULL);
CREATE TABLE "MediaBase" (
    "MediaBaseId" INTEGER PRIMARY KEY, "AnatomicRegions" VARCHAR(2000), "PatientId" INTEGER,
    "RootNode" VARCHAR(36) NOT NULL, "MediaBaseDescriptorId" INTEGER, "CreationDate" TIMESTAMP NOT NULL,
    "MediaFile" VARCHAR(512), "PreviewFilePath" VARCHAR(512), "FileType" VARCHAR(100),
    "IsDeleted" BOOLEAN NOT NULL DEFAULT FALSE, "IsHidden" BOOLEAN NOT NULL DEFAULT FALSE);
CREATE TABLE "Finding" (
    "Id" INTEGER PRIMARY KEY, "AnatomicRegions" VARCHAR(2000) NOT NULL, "CreationTimeStamp" TIMESTAMP NOT NULL,
    "Description" TEXT NOT NULL, "AssociatedMediaId" INTEGER, "IsDeleted" BOOLEAN NOT NULL DEFAULT FALSE);
CREATE INDEX "MediaOfPatient" ON "MediaBase" ("PatientId", "CreationDate");
"""
TABLES = ["Patient", "MediaBaseDescriptor", "MediaBaseDescriptorLocalization", "MediaBase", "Finding"]

# The media types. The last has no German name, so its recordings are never listed.
INTRAORAL, PANORAMIC, PHOTO, VOLUME, UNTRANSLATED = range(1, 6)
_TYPE_NAMES = {
    INTRAORAL: {"en": "Intraoral", "de": "Zahnfilm"},
    PANORAMIC: {"en": "Panoramic", "de": "Panorama"},
    PHOTO: {"en": "Photo", "de": "Foto"},
    VOLUME: {"en": "CBCT", "de": "DVT"},
    UNTRANSLATED: {"en": "Sketch"},
}


@dataclass(frozen=True)
class Recording:
    """A media row. The paths are as the database has them: put "<source key>::" in front to address one."""

    id: int
    path: str
    preview_path: Optional[str]


class OrvanisArchive:
    """Builds an archive in `folder`. Every change is in the database as soon as its call returns."""

    def __init__(self, folder):
        folder = Path(folder).resolve()
        self.share, self.import_folder = folder / "PDATA", folder / "Import"
        self.database_file = folder / "archive.db"
        self.share.mkdir(parents=True)
        self.import_folder.mkdir()
        self.database = sqlite3.connect(self.database_file, isolation_level=None)
        self.database.executescript("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;" + SCHEMA)
        for kind, names in _TYPE_NAMES.items():
            self._insert("MediaBaseDescriptor", MediaBaseDescriptorId=kind)
            for culture, name in names.items():
                self._insert(
                    "MediaBaseDescriptorLocalization", CultureCode=culture, ShortName=name, MediaDescriptorId=kind
                )

    def settings(self, **overrides):
        """The archive's entry for DATA_SOURCES."""
        return {
            "TYPE": "orvanis",
            "LABEL": "Orvanis",
            "ENABLED": True,
            "MATCH_BY_PATIENT_ID": True,
            "WRITE_ENABLED": True,
            "WRITE_PRIORITY": 100,
            "BASE_PATH": str(self.share),
            "IMPORT_PATH": str(self.import_folder),
            "DATABASE": {
                "DRIVER": "SQLite3",
                "SERVER": "localhost",
                "DATABASE": str(self.database_file),
                "UID": "",
                "PWD": "",
                "TRUSTED_CONNECTION": "no",
            },
            **overrides,
        }

    def add_patient(self, person, **columns):
        """Returns the patient's local id. `columns` override the row."""
        row = {
            "Guid": person.guid,
            "FirstName": person.first_name,
            "LastName": person.last_name,
            "Birthday": person.birthday and f"{person.birthday} 00:00:00",
            "CardId": person.card_id,
        }
        return self._insert("Patient", **{**row, **columns})

    def add_recording(
        self, patient_id, name, content=None, preview=None, taken=datetime(2024, 5, 6, 9, 30), kind=INTRAORAL, **columns
    ):
        """Adds a media row for the file `name`, and writes `content` and the JPEG `preview` where given."""
        path = f"P_{patient_id}\\{name}"
        preview_path = f"P_{patient_id}\\Preview\\{Path(name).stem}.jpg" if preview else None
        for relative_path, data in ((path, content), (preview_path, preview)):
            if data is not None:
                self.write_file(relative_path, data)
        row = {
            "PatientId": patient_id,
            "RootNode": str(uuid.uuid5(uuid.NAMESPACE_URL, path)).upper(),
            "MediaBaseDescriptorId": kind,
            "CreationDate": str(taken),
            "MediaFile": path,
            "PreviewFilePath": preview_path,
            "FileType": Path(name).suffix[1:].upper(),
        }
        return Recording(self._insert("MediaBase", **{**row, **columns}), path, preview_path)

    def add_finding(self, recording, description, regions="", noted=datetime(2024, 5, 6, 10, 15), **columns):
        return self._insert(
            "Finding",
            AssociatedMediaId=recording.id,
            Description=description,
            AnatomicRegions=regions,
            CreationTimeStamp=str(noted),
            **columns,
        )

    def write_file(self, path, content):
        """Writes a file of the share, given by its path with backslashes."""
        file = self.share.joinpath(*path.split("\\"))
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(content)

    def _insert(self, table, **row):
        statement = f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})"
        return self.database.execute(statement, list(row.values())).lastrowid


def tiff(pixels, person, taken, dpi=508):
    """A TIFF file with the tags that the archive writes."""
    tags = {
        269: f"{person.last_name}@{person.first_name}@{person.birthday:%Y:%m:%d}".encode(),  # DocumentName
        271: "Musterwerk Dental",  # Make
        272: "Muster 2D",  # Model
        285: f"{taken:%H:%M:%S}",  # PageName
        305: "Orvanis",  # Software
        306: f"{taken:%Y:%m:%d %H:%M:%S}",  # DateTime
        315: "Dr. Sommer",  # Artist
        316: "ROENTGEN-1",  # HostComputer
    }
    return radiographs.encode(pixels, "TIFF", tiffinfo=tags, dpi=(dpi, dpi))


_FINDINGS = [
    "Approximalkaries distal, Füllung empfohlen.",
    "Parodontalspalt leicht erweitert, Kontrolle in sechs Monaten.",
    "Füllung randdicht, apikal ohne Befund.",
    "Geringer horizontaler Knochenabbau.",
]


class _Practice:
    """Fills an archive with the visits of patients."""

    def __init__(self, archive):
        self.archive = archive
        self.generator = random.Random(1896)
        self.pictures = {}

    def add_patient(self, person, last_visit, kinds):
        patient_id = self.archive.add_patient(person)
        taken = last_visit
        for index, kind in enumerate(kinds):
            self._add_recording(patient_id, person, kind, index, taken)
            taken -= timedelta(days=self.generator.choice([0, 0, 190, 370]), minutes=self.generator.randrange(2, 15))

    def _draw(self, function, *arguments):
        # Patients share a few mouths, which keeps the first start short.
        if (function, arguments) not in self.pictures:
            pixels = function(*arguments)
            shown = pixels[len(pixels) * 4 // 9, ::-1, ::-1] if function is radiographs.volume else pixels
            self.pictures[function, arguments] = pixels, radiographs.preview(shown)
        return self.pictures[function, arguments]

    def _add_recording(self, patient_id, person, kind, index, taken):
        mouth, teeth, as_dicom = patient_id % 3, [], (patient_id + index) % 2 == 0
        if kind == VOLUME:
            pixels, preview = self._draw(radiographs.volume, mouth)
            extension, content = "dcm", radiographs.dicom(pixels, person, taken, BitsStored=12, HighBit=11)
        elif kind == PHOTO:
            pixels, preview = self._draw(radiographs.photo)
            extension, content = "jpg", radiographs.encode(pixels, "JPEG", quality=90)
        else:
            if kind == PANORAMIC:
                pixels, preview = self._draw(radiographs.panoramic, mouth)
                modality, spacing = "PX", 0.1625
            else:
                tooth = self.generator.choice([16, 25, 36, 46])
                teeth = sorted([tooth - 1, tooth, tooth + 1], key=lambda number: Tooth(number).position)
                pixels, preview = self._draw(radiographs.intraoral, tooth, mouth)
                modality, spacing = "IO", 0.05
            if as_dicom:
                attributes = {"Modality": modality, "PixelSpacing": [spacing, spacing]}
                extension, content = "dcm", radiographs.dicom(pixels, person, taken, **attributes)
            else:
                extension, content = "tif", tiff(pixels, person, taken, round(25.4 / spacing))

        name = f"{taken:%Y%m%d_%H%M%S}.{extension}"
        regions = ";".join(map(str, teeth)) or None
        recording = self.archive.add_recording(patient_id, name, content, preview, taken, kind, AnatomicRegions=regions)
        if teeth and index % 2 == 0:
            finding = self.generator.choice(_FINDINGS)
            self.archive.add_finding(recording, finding, str(teeth[1]), taken + timedelta(minutes=20))


def build_sample(folder):
    """Makes the archive of a small practice and returns its entry for DATA_SOURCES.

    It holds people(40). The first has every kind of recording, the volume included; the last four have none.
    """
    archive = OrvanisArchive(folder)
    practice = _Practice(archive)
    for index, person in enumerate(people(40)):
        if index == 0:
            kinds = [PANORAMIC, INTRAORAL, INTRAORAL, VOLUME, PHOTO, PANORAMIC, INTRAORAL, INTRAORAL]
        elif index < 6:
            kinds = [PANORAMIC, INTRAORAL, INTRAORAL, PHOTO]
        else:
            kinds = [INTRAORAL] if index < 36 else []
        practice.add_patient(person, datetime(2025, 11, 28, 16, 40) - timedelta(days=7 * index, minutes=11 * index), kinds)
    archive.database.close()
    return archive.settings()
