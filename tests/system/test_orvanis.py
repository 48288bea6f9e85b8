"""The archive source in the running program: loaded by its type and checked against its database."""

from samples.orvanis import OrvanisArchive
from samples.people import people
from tests.support.program import wait_until


def test_each_archive_is_checked_against_its_own_database(make_program, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    archive.add_patient(people(1)[0])
    reachable = archive.settings()
    unreachable = archive.settings(DATABASE={**reachable["DATABASE"], "DRIVER": "Kein Treiber"})

    program = make_program(DATA_SOURCES={"praxis": reachable, "filiale": unreachable})
    wait_until(lambda: "Healthcheck Orvanis fehlgeschlagen" in program.log, "the check of the unreachable archive")
    program.stop()
    assert program.log.count("Healthcheck Orvanis fehlgeschlagen") == 1
    assert "Kein Treiber" in program.log
    assert "konnte nicht" not in program.log
