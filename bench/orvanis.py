"""The Orvanis source beside the statements it sends, fetched through the same ODBC driver on their own."""

import json
import random
import sqlite3
import subprocess

import pyodbc

from samples.orvanis import SCHEMA
from tests.support.program import BUILD

from .measuring import milliseconds

PATIENTS = 100_000
MEDIA_PER_PATIENT = 10
SEARCHED_NAME = "Quandt"  # every thousandth patient


def _make_archive(file):
    generator = random.Random(7)
    database = sqlite3.connect(file)
    database.executescript("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;" + SCHEMA)
    database.execute('INSERT INTO "MediaBaseDescriptor" VALUES (1)')
    database.execute('INSERT INTO "MediaBaseDescriptorLocalization" VALUES (1, \'de\', \'Zahnfilm\', 1)')
    last_names = ["Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann"]
    database.executemany(
        'INSERT INTO "Patient" VALUES (?, ?, ?, ?, ?, ?, 0)',
        (
            (number, f"{number:08X}-0000-4000-8000-000000000000", generator.choice(["Anna", "Jürgen", "Sören", "Käthe"]),
             SEARCHED_NAME if number % 1000 == 0 else f"{generator.choice(last_names)}-{number}",
             f"19{generator.randrange(30, 99)}-0{generator.randrange(1, 9)}-1{generator.randrange(0, 9)} 00:00:00",
             str(100000 + number))
            for number in range(1, PATIENTS + 1)
        ),
    )
    database.executemany(
        'INSERT INTO "MediaBase" VALUES (?, ?, ?, ?, 1, ?, ?, ?, \'TIF\', 0, 0)',
        (
            (number, "36;37", 1 + number % PATIENTS, f"{number:08X}-0000-4000-8000-000000000000",
             f"20{10 + number % 15}-0{1 + number % 9}-1{number % 9} 1{number % 10}:{number % 60:02}:00",
             f"P_{1 + number % PATIENTS}\\{number}.tif", f"P_{1 + number % PATIENTS}\\Preview\\{number}.jpg")
            for number in range(1, PATIENTS * MEDIA_PER_PATIENT + 1)
        ),
    )
    database.commit()
    database.close()


def run(report, folder):
    file = folder / "archive.db"
    _make_archive(file)
    patient = PATIENTS // 2
    result = json.loads(subprocess.check_output([BUILD / "orvanis_timings", file, SEARCHED_NAME, str(patient)]))
    assert result["hits"] == PATIENTS // 1000 and result["recordings"] == MEDIA_PER_PATIENT, result

    connection = pyodbc.connect(result["connection_string"])

    def fetch(statements):
        for statement in statements:
            connection.cursor().execute(statement["text"], *statement["parameters"]).fetchall()

    for name, what in [("empty_search", "empty search, 40 patients"), ("name_search", "name search, 100 hits"),
                       ("details", "patient details, 10 recordings")]:
        reference = milliseconds(lambda: fetch(result["statements"][name]))
        report.ratio(f"{what} of {PATIENTS:,}", result["ours"][name], reference, "ms", "the statements alone",
                     at_most=1.3, plus=5)
