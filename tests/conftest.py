import shutil
from contextlib import ExitStack

import pytest

pytest.register_assert_rewrite("tests.support")

from tests.support.program import Program, started_programs


@pytest.fixture(scope="session", autouse=True)
def no_secret_reaches_a_log_or_an_answer():
    """After the last test: no configured secret stands in any program's logs or in what it answered the tests."""
    yield
    leaks = [leak for program in started_programs for leak in program.leaked_secrets()]
    assert not leaks, "configured secrets found: " + "; ".join(f"{secret!r} in {path}" for secret, path in leaks)


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A folder of certificates that the program has made. Making them takes seconds, so tests share them."""
    with Program(tmp_path_factory.mktemp("certificates"), SSL={"ENABLED": True}) as program:
        return program.ca_file.parent


def _program_factory(request, tmp_path_factory):
    with ExitStack() as programs:

        def make(*, start=True, **options):
            program = Program(tmp_path_factory.mktemp("program"), **options)
            if program.url.startswith("https"):
                shutil.copytree(request.getfixturevalue("certificates"), program.ca_file.parent)
            programs.callback(program.stop)
            return program.start() if start else program

        yield make


@pytest.fixture
def make_program(request, tmp_path_factory):
    """Starts programs, with the options of `Program`, that are stopped and checked at the end of the test."""
    yield from _program_factory(request, tmp_path_factory)


@pytest.fixture(scope="module")
def make_shared_program(request, tmp_path_factory):
    """The same for the fixtures of a module whose tests do not get in each other's way."""
    yield from _program_factory(request, tmp_path_factory)


@pytest.fixture(scope="module")
def program(make_shared_program, archive):
    """The program serving the module's `archive` as its Orvanis source; a module may define its own."""
    return make_shared_program(DATA_SOURCES={"orvanis": archive.settings()})
