"""Merging the patients of several archives, asking them at once, searching while the prefetch is busy, and
completing the rows of a page with the records of archives that did not list them."""

import json
import subprocess
from datetime import date, datetime, timedelta

from samples import dbswin
from samples.orvanis import OrvanisArchive
from samples.people import Person
from tests.support.program import BUILD, Program

from .measuring import milliseconds

# The patients of one archive that no other one holds, beside a DBSWIN archive of other patients: each row of a
# page is looked for in the DBSWIN archive too. Beside the same page when the DBSWIN archive holds them as well, and
# lists them itself, which is what the search for the missing records adds.
ONLY_IN_ONE = 60
DBSWIN_PATIENTS = 2_000
NAME_OF_MANY = "Kaiser"


def archives_apart(folder, *, shared=False):
    """An Orvanis archive whose patients are all newer than those of the DBSWIN archive beside it, which holds them
    too when they are `shared`."""
    orvanis = OrvanisArchive(folder / "orvanis")
    for number in range(ONLY_IN_ONE):
        person = Person(NAME_OF_MANY, f"Karl{number}", date(1960, 1, 1) + timedelta(days=number), str(90_000 + number))
        orvanis.add_recording(orvanis.add_patient(person), "a.tif", taken=datetime(2025, 3, 1) + timedelta(hours=number))
    orvanis.database.close()
    archive = dbswin.DbswinArchive(folder / "dbswin")
    archive.add_numbered_patients(1, DBSWIN_PATIENTS)
    if shared:
        archive.add_numbered_patients(90_000, ONLY_IN_ONE, last_name=f"'{NAME_OF_MANY}'",
                                      first_name="'Karl' || (:i - 90000)",
                                      birthday="DATEADD(:i - 90000 DAY TO DATE '1960-01-01')", taken="DATE '2025-03-01'",
                                      prefix="K")
    return {"orvanis": orvanis.settings(), "dbswin": archive.settings(EMBEDDED_COPY_DIR="")}


def page_times(folder, sources, source_count):
    """The median time of the first list page and of a name search that list the Orvanis archive's patients."""
    with Program(folder, DATA_SOURCES=sources) as program:
        client = program.login()
        times = {}
        for query in ("", NAME_OF_MANY):
            rows = client.search(query)
            assert len(rows) == 20 and all(row["source_count"] == source_count for row in rows), rows[0]
            times[query] = milliseconds(lambda: client.search(query), repeat=15, warm_up=3)
        return times


def measure_rows_beside_another_archive(report, folder):
    beside = page_times(folder / "beside", archives_apart(folder / "apart"), 1)
    listed = page_times(folder / "listed", archives_apart(folder / "shared", shared=True), 2)
    for query, what in (("", "the first list page"), (NAME_OF_MANY, "a name search")):
        report.ratio(f"{what}, {ONLY_IN_ONE} patients of one archive beside {DBSWIN_PATIENTS:,} of DBSWIN",
                     beside[query], listed[query], "ms", "DBSWIN lists them too", at_most=1.5)


def run(report, folder):
    times = json.loads(subprocess.check_output([BUILD / "registry_timings", folder]))
    report.limit("merge and rank 100,000 rows", times["merge"], "ms", at_most=500)
    report.ratio("search in four archives", times["fan_out"], times["slowest_source"], "ms", "the slowest alone", at_most=1.1)
    report.ratio("search after 200 searches with prefetch", times["search_during_prefetch"], times["idle_search"], "ms", "idle", at_most=1.2)
    measure_rows_beside_another_archive(report, folder)
