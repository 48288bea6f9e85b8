"""DBSWIN archives: a data folder with GDBS.INI, a Firebird database and the image folders of one practice.

The database is made with Firebird's own isql in embedded mode, so making one needs no server. X-ray images are
kept as ".XTF" files (here 16-bit TIFF, JPEG 2000 or DICOM), camera pictures as ".VTF" files (JPEG). Each recording
row carries a small preview, either as image bytes or as their hexadecimal text, as the archive's program writes it.
"""

import io
import os
import subprocess
import tempfile
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path

from PIL import Image

from . import radiographs
from .people import people

# The tables that the program reads, with every column that the archive has.
SCHEMA = """
CREATE TABLE patient (
    pnr VARCHAR(32) NOT NULL PRIMARY KEY, lastchange TIMESTAMP, serverstate TIMESTAMP, pversion VARCHAR(16),
    knr VARCHAR(64) NOT NULL, hidden SMALLINT, anrede VARCHAR(48), gdate DATE, info BLOB SUB_TYPE 0,
    laenderkenn VARCHAR(3), ort VARCHAR(48), patientstatus INTEGER, patimage BLOB SUB_TYPE 0, plz VARCHAR(10),
    pvname VARCHAR(48), pnname VARCHAR(64), namenszusatz VARCHAR(48), schwanger VARCHAR(1), sexpat VARCHAR(1),
    mark SMALLINT, stammarzt VARCHAR(32), strasse VARCHAR(48), systemid VARCHAR(32), titel VARCHAR(48),
    telefon VARCHAR(50), versionx VARCHAR(16), verstat VARCHAR(10), wichtig BLOB SUB_TYPE 0, zusatz1 VARCHAR(32),
    zusatz2 VARCHAR(32), zusatz3 VARCHAR(32), zusatz4 VARCHAR(32), opendentaid VARCHAR(36), anlegedatum TIMESTAMP,
    pnamedicom VARCHAR(256));
CREATE TABLE xrayvideo (
    ityp SMALLINT NOT NULL, vorgnr VARCHAR(32) NOT NULL, archnr INTEGER, aufndatum DATE, aufnzeit TIME,
    ausfuehrender VARCHAR(64), befundcode VARCHAR(2), bemerk BLOB SUB_TYPE 0, bildstatus INTEGER,
    imgsrcid VARCHAR(240), kleinbild BLOB SUB_TYPE 0, lastaccd DATE, lastacct TIME, lastchange TIMESTAMP,
    serverstate TIMESTAMP, objclass INTEGER, opendentaid VARCHAR(36), orgfile VARCHAR(36), orgvorg VARCHAR(32),
    pnr VARCHAR(32) NOT NULL REFERENCES patient (pnr), sekobjekte BLOB SUB_TYPE 0, subtyp INTEGER,
    systemid VARCHAR(32), pversion VARCHAR(16), kvolt DOUBLE PRECISION, milliamp DOUBLE PRECISION,
    schwanger INTEGER, roedauer DOUBLE PRECISION, roeplatz VARCHAR(48), lastradiation TIMESTAMP, hideimage INTEGER,
    exportid VARCHAR(12), imginfo BLOB SUB_TYPE 0, bildbewertung INTEGER, benutzerbildbewertung VARCHAR(64),
    zeitbildbewertung TIMESTAMP, doseareaproduct DOUBLE PRECISION,
    PRIMARY KEY (ityp, vorgnr));
CREATE INDEX xrayvideo_orgfile ON xrayvideo COMPUTED BY (UPPER(orgfile));
"""

# Codes of `subtyp` and `sekobjekte`: 1 to 32 are teeth, a few others kinds of whole images.
PANORAMA, BITEWING, PHOTO = 209, 60, 153


def isql(statements, database=None):
    """Runs SQL on a database file in embedded mode; `database` None means that the statements create one."""
    script = statements if database is None else f"CONNECT '{database}' USER 'SYSDBA';\n{statements}"
    with tempfile.NamedTemporaryFile("w", encoding="cp1252", suffix=".sql", delete=False) as file:
        file.write(script + "\nCOMMIT;\n")
    try:
        # A private server of a test names its own folder in FIREBIRD; isql works without one.
        environment = {key: value for key, value in os.environ.items() if not key.startswith("FIREBIRD")}
        subprocess.run(["isql-fb", "-q", "-b", "-ch", "WIN1252", "-i", file.name], check=True, env=environment,
                       capture_output=True)
    except subprocess.CalledProcessError as error:
        raise RuntimeError(error.stdout.decode(errors="replace") + error.stderr.decode(errors="replace")) from None
    finally:
        os.unlink(file.name)


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bytes):
        return f"x'{value.hex()}'"
    if isinstance(value, datetime):
        return f"'{value:%Y-%m-%d %H:%M:%S}'"
    if isinstance(value, (int, float)):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


@dataclass(frozen=True)
class Recording:
    """The references that the program hands out for the recording."""

    orgfile: str
    orig: str
    path: str


class DbswinArchive:
    """Builds an archive in `folder`. Every change is in the database as soon as its call returns."""

    def __init__(self, folder, praxis="Praxis1"):
        self.folder = Path(folder).resolve()
        self.data_folder = self.folder / "DBSData"
        self.practice_folder = self.data_folder / "Pr1"
        self.database_file = self.practice_folder / "Database" / "DUERRDBSWIN.FDB"
        for name in ("Database", "XrayImg", "VidImg"):
            (self.practice_folder / name).mkdir(parents=True)
        self.write_ini(praxis=praxis)
        isql(f"CREATE DATABASE '{self.database_file}' USER 'SYSDBA' DEFAULT CHARACTER SET WIN1252;\n{SCHEMA}")
        self._next_number = 1

    def write_ini(self, praxis="Praxis1", server="localhost", server_folder=None, database=r"DBSData\Pr1\Database"):
        """GDBS.INI as the archive's program writes it: the database folder relative to the data folder's parent."""
        server_folder = server_folder or str(self.database_file.parent)
        (self.data_folder / "GDBS.INI").write_bytes(
            "\r\n".join([
                "[Default]", f"Database={database}", "Sprache=Deutsch", "",
                "[Praxis]", f"PraxisName1={praxis}", "",
                f"[{praxis}]", f"Server={server}", f"DatabaseServerRelated={server_folder}", "",
            ]).encode("latin-1"))

    def settings(self, **overrides):
        """The archive's entry for DATA_SOURCES."""
        return {
            "TYPE": "dbswin",
            "LABEL": "DBSWIN",
            "ENABLED": True,
            "MATCH_BY_PATIENT_ID": True,
            "MODE": "embedded",
            "DBSDATA_PATH": str(self.data_folder),
            "EMBEDDED_COPY_DIR": str(self.folder / "Kopie"),
            "EMBEDDED_COPY_INTERVAL": 60,
            "UID": "SYSDBA",
            "PWD": "",
            **overrides,
        }

    def add_numbered_patients(self, first, count, *, last_name="'Patient' || :i", first_name="'Vorname' || MOD(:i, 97)",
                              birthday="DATEADD(:i DAY TO DATE '1940-01-01')",
                              taken="DATEADD(MOD(:i, 3000) DAY TO DATE '2015-01-01')", prefix="B"):
        """Adds the patients numbered `first` to `first + count - 1` in one statement, each with one radiograph whose
        file is `<prefix><number>.XTF` and is not written. The columns are Firebird expressions of the number :i."""
        self.sql(f"""
            SET TERM ^ ;
            EXECUTE BLOCK AS
            DECLARE i INTEGER = {first};
            BEGIN
                WHILE (i < {first + count}) DO BEGIN
                    INSERT INTO patient (pnr, knr, pnname, pvname, gdate)
                    VALUES (:i, :i, {last_name}, {first_name}, {birthday});
                    INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum, aufnzeit, subtyp)
                    VALUES (1, '{prefix}' || :i, :i, '{prefix}' || :i || '.XTF', {taken}, '10:00:00', 209);
                    i = i + 1;
                END
            END^
            SET TERM ; ^""")

    def add_patient(self, person, number=None, **columns):
        """Returns the patient number."""
        number = number or person.card_id
        row = {"pnr": number, "knr": number, "pnname": person.last_name, "pvname": person.first_name,
               "gdate": person.birthday and f"{person.birthday}", "sexpat": person.sex[0], **columns}
        self.sql(f"INSERT INTO patient ({', '.join(row)}) VALUES ({', '.join(map(literal, row.values()))});")
        return number

    def add_recording(self, pnr, content, extension="XTF", taken=datetime(2024, 5, 6, 9, 30), preview=None,
                      preview_as_hex=False, sidecar=None, name=None, **columns):
        """Writes the image file (and a ".IM0" sidecar) and adds its row. `columns` override the row."""
        number = self._next_number
        self._next_number += 1
        name = name or f"{number:08X}.{extension}"
        folder = "XrayImg" if extension.upper() == "XTF" else "VidImg"
        if content is not None:
            (self.practice_folder / folder / name).write_bytes(content)
        if sidecar is not None:
            (self.practice_folder / folder / f"{Path(name).stem}.IM0").write_bytes(sidecar.encode("latin-1"))
        stored_preview = preview.hex().upper().encode() if preview_as_hex and preview else preview
        row = {"ityp": 1 if folder == "XrayImg" else 2, "vorgnr": f"V{number:07d}", "pnr": pnr, "orgfile": name,
               "aufndatum": taken.date().isoformat() if taken else None,
               "aufnzeit": f"{taken:%H:%M:%S}" if taken else None, "kleinbild": stored_preview,
               "subtyp": None, "sekobjekte": None, "objclass": 1, **columns}
        self.sql(f"INSERT INTO xrayvideo ({', '.join(row)}) VALUES ({', '.join(map(literal, row.values()))});")
        kind = "XTF" if folder == "XrayImg" else "VTF"
        stem = Path(name).stem
        return Recording(name, f"DBSWIN::{kind}::{folder}\\{name}", f"DBSWIN::{kind}::{folder}\\{stem}.jpg")

    def sql(self, statements):
        isql(statements, self.database_file)


def small_jpeg(pixels, longest_side=160):
    image = Image.fromarray(radiographs.to_8_bit(pixels))
    image.thumbnail((longest_side, longest_side))
    output = io.BytesIO()
    image.convert("RGB" if image.mode == "RGB" else "L").save(output, "JPEG", quality=80)
    return output.getvalue()


def small_bmp(pixels, longest_side=120):
    image = Image.fromarray(radiographs.to_8_bit(pixels))
    image.thumbnail((longest_side, longest_side))
    output = io.BytesIO()
    image.convert("P").save(output, "BMP")
    return output.getvalue()


def jpeg2000(pixels):
    output = io.BytesIO()
    Image.fromarray(radiographs.to_8_bit(pixels)).save(output, "JPEG2000")
    return output.getvalue()


def build_sample(folder):
    """Makes the archive of a practice that also keeps an Orvanis archive, and returns its entry for DATA_SOURCES.

    Six of its patients are also in the Orvanis sample, under the same numbers; two are its own.
    """
    archive = DbswinArchive(folder)
    shared = people(40)[:6]
    own = [person for person in people(46)[40:42]]
    pictures = {
        "intraoral": radiographs.intraoral(36, 1),
        "panoramic": radiographs.panoramic(2),
        "photo": radiographs.photo(3),
    }
    for index, person in enumerate(shared + own):
        pnr = archive.add_patient(person)
        taken = datetime(2025, 10, 14, 10, 5) - timedelta(days=23 * index, minutes=7 * index)
        panoramic = pictures["panoramic"]
        archive.add_recording(pnr, radiographs.encode(panoramic, "TIFF"), taken=taken, preview=small_jpeg(panoramic),
                              subtyp=PANORAMA, sekobjekte=str(PANORAMA).encode())
        intraoral = pictures["intraoral"]
        if index % 3 == 0:
            content = radiographs.dicom(intraoral, person, taken)
        elif index % 3 == 1:
            content = jpeg2000(intraoral)
        else:
            content = radiographs.encode(intraoral, "TIFF")
        inverted = index % 2 == 1
        shown = intraoral.max() - intraoral + intraoral.min() if inverted else intraoral
        archive.add_recording(pnr, content if not inverted else radiographs.encode(shown, "TIFF"),
                              taken=taken - timedelta(minutes=4), preview=small_jpeg(intraoral),
                              preview_as_hex=True, subtyp=BITEWING, sekobjekte=b"14,15,30",
                              sidecar="[ImageOperations]\r\n1=Invert\r\n" if inverted else None)
        if index < 3:
            photo = pictures["photo"]
            archive.add_recording(pnr, radiographs.encode(photo, "JPEG", quality=88), extension="VTF",
                                  taken=taken - timedelta(minutes=9), preview=small_bmp(photo),
                                  subtyp=PHOTO, objclass=3)
    return archive.settings()
