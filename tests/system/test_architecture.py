"""The rules of docs/architecture.md about the sources hold for the sources as they are."""

import re

from tests.support.program import ROOT

PROGRAM = ["tavrinox.cpp", "apps", "blueprints", "services", "core", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
# Allowed everywhere besides the standard library, whose headers carry neither a folder nor an extension.
EVERYWHERE = ("fmt/", "nlohmann/")


def sources():
    for name in PROGRAM:
        path = ROOT / name
        yield from [path] if path.is_file() else sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".h"))


def includes(path):
    return INCLUDE.findall(path.read_text("utf-8"))


def is_foreign(kind, name):
    return kind == "<" and ("/" in name or "." in name) and not name.startswith(EVERYWHERE)


def test_only_platform_files_include_third_party_and_system_headers_and_keep_them_to_their_folder():
    rule = " ".join((ROOT / "docs" / "architecture.md").read_text("utf-8").split())
    assert ("Outside `platform/`, files include the standard library, fmt and nlohmann JSON only. In `platform/`, "
            "third-party and operating-system headers are included by `.cpp` files and by headers that only the "
            "`.cpp` files of their own folder include") in rule
    files = list(sources())
    assert len(files) > 100, "the sources were not found"
    users = {}
    for path in files:
        for kind, name in includes(path):
            if kind == '"':
                users.setdefault(ROOT / name, []).append(path)

    for path in files:
        foreign = [name for kind, name in includes(path) if is_foreign(kind, name)]
        relative = path.relative_to(ROOT)
        if relative.parts[0] != "platform":
            assert not foreign, f"{relative} includes {foreign}"
        elif foreign and path.suffix == ".h":
            for user in users.get(path, []):
                assert user.suffix == ".cpp" and user.parent == path.parent, \
                    f"{user.relative_to(ROOT)} includes {relative}, which includes {foreign}"


def test_each_unit_test_sits_in_the_folder_of_what_it_tests():
    rule = " ".join((ROOT / "docs" / "architecture.md").read_text("utf-8").split())
    assert "`tests/unit/` mirrors the source folders" in rule
    unit = ROOT / "tests" / "unit"
    tests = sorted(unit.rglob("*_test.cpp"))
    assert tests, "the unit tests were not found"
    for path in tests:
        folder = path.parent.relative_to(unit)
        assert (ROOT / folder).is_dir(), f"{path.relative_to(ROOT)} lies where no source folder is"
