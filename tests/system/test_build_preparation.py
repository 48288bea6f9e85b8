"""The preparation that every build runs, on a small source tree of its own."""

import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from tests.support.program import BUILD, ROOT

PREPARE = BUILD / "tools" / "build" / "prepare_build"

# Every kind of character that a literal has to carry, with Windows line ends.
SETTINGS = "\ufeff{% extends 'base.html' %}\r\n\t\"Größe\" 'x' \\d+ ??= \x01 {{ value | tojson }}\r\nEnde\r"

# An icon's bytes must arrive as they are: line ends, NUL and bytes that are no UTF-8.
ICON = b"\0\0\1\0\1\0" + b"\x89PNG\r\n\x1a\n" + bytes(range(256))

FRONTEND_BUILD = """
const fs = require("fs");
fs.mkdirSync("../static_template/js", {recursive: true});
fs.writeFileSync("../static_template/js/app.js", "export const text = " + JSON.stringify(fs.readFileSync("src/app.txt", "utf8")) + ";");
if (process.env.FAIL_FRONTEND_BUILD) process.exit(3);
"""


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    return path


def git(tree, *arguments):
    identity = ["-c", "user.name=Build", "-c", "user.email=build@praxis.invalid"]
    return subprocess.run(["git", *identity, *arguments], cwd=tree, check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture
def tree(tmp_path):
    """A source tree with a front-end project, static sources and templates, under version control."""
    root = tmp_path / "tree"
    source = root / "frontend" / "frontend_src"
    write(source / "package.json", json.dumps({"private": True, "scripts": {"build": "node build.js"}}))
    write(source / "build.js", FRONTEND_BUILD)
    write(source / "src" / "app.txt", "erste Fassung")
    # The minifier comes from the project's own dependencies.
    (source / "node_modules").symlink_to(ROOT / "frontend" / "frontend_src" / "node_modules")
    write(root / "frontend" / "static_template" / "images" / "logo.png", bytes(range(256)))
    write(root / "frontend" / "static_template" / "css" / "app.css", "replaced by the minified one")
    write(root / "frontend" / "src_static" / "css" / "app.css", "/* Farben */\r\nbody {\r\n  color : red ;\r\n}\r\n")
    write(root / "frontend" / "src_static" / "js" / "page.JS", "// Seite\nfunction show ( value ) { return value + 1 ; }\nshow(1);\n")
    write(root / "templates" / "base.html", "<p>{% block content %}{% endblock %}</p>\n")
    write(root / "templates" / "admin" / "settings.html", SETTINGS)
    write(root / "templates" / "page.HTML", "not a template")
    write(root / "templates" / "notes.txt", "not a template")
    write(root / "services" / "data_sources" / "sample" / "icon.ico", ICON)
    write(root / "services" / "data_sources" / "sample" / "notes" / "icon.png", b"not an icon")
    shutil.copy(ROOT / ".gitignore", root / ".gitignore")
    git(root, "init", "-q")
    git(root, "add", "-A")
    git(root, "commit", "-qm", "first")
    return root


def prepare(tree, **env):
    """Runs the preparation with a program folder beside the tree."""
    return subprocess.run([PREPARE, tree, tree.parent / "bin"], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=300)


def prepared(tree):
    result = prepare(tree)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout + result.stderr


def static_digest(folder):
    """The digest of the static folder, computed here from its definition."""
    digest = hashlib.sha256()
    for directory, folders, files in os.walk(folder):
        folders[:] = sorted(name for name in folders if name not in {".git", "__pycache__"})
        for name in sorted(files):
            if name != ".DS_Store":
                path = Path(directory, name)
                digest.update(path.relative_to(folder).as_posix().encode())
                digest.update(path.read_bytes())
    return digest.hexdigest()


def constant(tree, module):
    return re.fullmatch(r'const std::string_view tavrinox::\w+ = "(.*)";\n', (tree / "generated" / module).read_text())[1]


def cpp_literal(text):
    """The value of the body of a C++ string literal, as far as the generator writes them."""
    value, index = bytearray(), 0
    while index < len(text):
        if text[index] != "\\":
            value += text[index].encode()
            index += 1
        elif text[index + 1] == "n":
            value += b"\n"
            index += 2
        elif text[index + 1].isdigit():
            value.append(int(text[index + 1:index + 4], 8))
            index += 4
        else:
            value += text[index + 1].encode()
            index += 2
    return value.decode()


def embedded_templates(tree):
    literal = r'"((?:[^"\\]|\\.)*)"'
    entries = re.findall(rf"^    \{{{literal}, \{{{literal}, (\d+)\}}\}},$", (tree / "generated" / "templates_data.cpp").read_text(), re.M)
    return {cpp_literal(name): cpp_literal(text) for name, text, _ in entries}


def embedded_icons(tree):
    source = (tree / "generated" / "icons_data.cpp").read_text()
    definitions = re.findall(r'^const std::string_view tavrinox::(\w+)::ICON = "([^"\\]*)";$', source, re.M)
    return re.findall(r'^#include "(.*)"$', source, re.M), {name: base64.b64decode(text, validate=True) for name, text in definitions}


def test_a_prepared_tree_holds_the_assets_templates_and_digest_of_its_sources(tree):
    output = prepared(tree)
    static = tree / "static"
    assert (static / "js" / "app.js").read_text() == 'export const text = "erste Fassung";'
    assert (static / "css" / "app.css").read_text() == "body{color:red}\n"
    assert re.fullmatch(r"function show\((\w)\)\{return \1\+1\}show\(1\);\n", (static / "js" / "page.JS").read_text())
    assert (static / "images" / "logo.png").read_bytes() == bytes(range(256))

    assert constant(tree, "checksum.cpp") == static_digest(static) == static_digest(tree.parent / "bin" / "static")
    assert f"Neue statische Prüfsumme generiert: {static_digest(static)}" in output
    assert embedded_templates(tree) == {
        "base.html": "<p>{% block content %}{% endblock %}</p>\n",
        "admin/settings.html": SETTINGS.replace("\r\n", "\n").replace("\r", "\n"),
    }
    assert embedded_icons(tree) == (["services/data_sources/sample/icon.h"], {"sample": ICON})
    assert constant(tree, "version.cpp") == git(tree, "rev-parse", "--short", "HEAD")


def test_only_what_changed_is_built_and_written_again(tree):
    prepared(tree)
    generated = {path: path.stat().st_mtime_ns for path in (tree / "generated").iterdir()}

    assert "--- Keine Änderungen erkannt, Build übersprungen ---" in prepared(tree)
    assert {path: path.stat().st_mtime_ns for path in generated} == generated

    write(tree / "frontend" / "frontend_src" / "src" / "app.txt", "zweite Fassung")
    write(tree / "templates" / "base.html", "<main>neu</main>")
    write(tree / "services" / "data_sources" / "sample" / "icon.ico", ICON[::-1])
    output = prepared(tree)
    assert "--- Änderungen im Frontend-Quellordner erkannt ---" in output
    assert "zweite Fassung" in (tree.parent / "bin" / "static" / "js" / "app.js").read_text()
    assert embedded_templates(tree)["base.html"] == "<main>neu</main>"
    assert embedded_icons(tree)[1] == {"sample": ICON[::-1]}
    assert constant(tree, "checksum.cpp") == static_digest(tree.parent / "bin" / "static")

    shutil.rmtree(tree / "frontend" / "static_template" / "js")
    output = prepared(tree)
    assert "Ausgabeordner erkannt" in output and "Quellordner erkannt" not in output


@pytest.mark.parametrize("broken, generated_module", [
    ("frontend/src_static/js/broken.js", "checksum.cpp"),
    ("frontend/src_static/css/broken.css", "checksum.cpp"),
    ("templates/admin/broken.html", "templates_data.cpp"),
])
def test_a_file_that_cannot_be_prepared_is_named_and_fails_the_build(tree, broken, generated_module):
    prepared(tree)
    module = (tree / "generated" / generated_module).read_text()
    if "src_static" in broken:
        write(tree / "frontend" / "src_static" / "js" / "also_broken.js", "function (")
    write(tree / broken, b"\xff\xfe text")

    result = prepare(tree)
    assert result.returncode != 0
    assert str(tree / broken) in result.stdout + result.stderr
    if "src_static" in broken:
        # Every file is tried before the preparation gives up.
        assert str(tree / "frontend" / "src_static" / "js" / "also_broken.js") in result.stderr
        assert (tree / "static" / "js" / "page.JS").exists()
    assert (tree / "generated" / generated_module).read_text() == module
    assert static_digest(tree.parent / "bin" / "static") == constant(tree, "checksum.cpp")


def test_a_failing_frontend_build_stops_the_preparation(tree):
    result = prepare(tree, FAIL_FRONTEND_BUILD="1")
    assert result.returncode == 1
    assert re.search(r"--- FEHLER beim Build: .*npm run build.* 3 ---", result.stdout)
    assert not (tree / "generated" / "checksum.cpp").exists()


@pytest.mark.parametrize("commits_after_tag, tag, version, installer_version", [
    (0, None, "{hash}", "0.0.0.0"),
    (0, "1.2.3", "1.2.3", "1.2.3.0"),
    (2, "1.2.3", "1.2.3-2-g{hash}", "1.2.3.2"),
    (1, "v1.2.3", "v1.2.3-1-g{hash}", "0.0.0.0"),
])
def test_the_version_comes_from_the_nearest_release_tag(tree, commits_after_tag, tag, version, installer_version):
    if tag:
        git(tree, "tag", tag)
    for number in range(commits_after_tag):
        git(tree, "commit", "-q", "--allow-empty", "-m", f"change {number}")
    prepared(tree)
    described = version.format(hash=git(tree, "rev-parse", "--short", "HEAD"))
    assert constant(tree, "version.cpp") == described
    assert (tree / "generated" / "version.iss").read_text() == (
        f'#define MyAppVersion "{installer_version}"\n#define MyAppVerName "{described}"\n')

    write(tree / "templates" / "base.html", "changed")
    prepared(tree)
    assert constant(tree, "version.cpp") == described + "-dirty"


def tar_member(name, kind=tarfile.REGTYPE, content=b"data", link=""):
    member = tarfile.TarInfo(name)
    member.type, member.size, member.linkname, member.mode = kind, len(content) if kind == tarfile.REGTYPE else 0, link, 0o6777
    return member, io.BytesIO(content) if kind == tarfile.REGTYPE else None


def write_archive(path, *members):
    with tarfile.open(path, "w:gz") as archive:
        for member, content in members:
            archive.addfile(member, content)


def test_model_archives_are_unpacked_under_stable_names_and_never_outside(tree, tmp_path):
    vosk = tree / "vosk"
    vosk.mkdir()
    write_archive(vosk / "vosk-model-small-de-0.15.tar.gz",
                  tar_member("vosk-model-small-de-0.15/", tarfile.DIRTYPE),
                  tar_member("vosk-model-small-de-0.15/conf/model.conf", content=b"--sample-frequency=16000"),
                  tar_member("vosk-model-small-de-0.15/conf/._model.conf"),
                  tar_member("/vosk-model-small-de-0.15/absolute.txt"))
    for name in ["vosk-model-small-de-0.1", "vosk-model-de-tuda-0.6", "vosk-model-small-en-us-0.15", "vosk-model-0.3"]:
        write_archive(vosk / f"{name}.tar.gz", tar_member(f"{name}/README"))
    outside = tmp_path / "outside"
    unsafe = {
        "dots": [tar_member("vosk-model-a/../../../outside/dots.txt")],
        "link": [tar_member("vosk-model-b/link", tarfile.SYMTYPE, link="../../../outside"),
                 tar_member("vosk-model-b/link/through.txt")],
        "absolute-link": [tar_member("vosk-model-c", tarfile.SYMTYPE, link=str(outside))],
        "hard-link": [tar_member("vosk-model-d", tarfile.LNKTYPE, link="../../outside/hard.txt")],
        "device": [tar_member("vosk-model-e/tty", tarfile.CHRTYPE)],
        "pipe": [tar_member("vosk-model-f/pipe", tarfile.FIFOTYPE)],
    }
    for name, members in unsafe.items():
        write_archive(vosk / f"vosk-model-{name}.tar.gz", *members)
    write(vosk / "vosk-model-damaged.tar.gz", b"\x1f\x8b not really")
    outside.mkdir()
    (outside / "hard.txt").write_text("outside")

    output = prepared(tree)
    for name in [*unsafe, "damaged"]:
        assert f"FEHLER beim Entpacken von vosk-model-{name}.tar.gz: " in output
    assert [path.name for path in outside.iterdir()] == ["hard.txt"]

    models = tree / "models"
    assert sorted(path.name for path in models.iterdir()) == [
        "vosk-model-0.3", "vosk-model-de-tuda", "vosk-model-small-de", "vosk-model-small-en-us"]
    # Of two versions of one model, the later one wins.
    assert "Zielordner vosk-model-small-de existiert bereits. Überschreibe..." in output
    assert not (models / "vosk-model-small-de" / "README").exists()
    assert (models / "vosk-model-small-de" / "conf" / "model.conf").read_bytes() == b"--sample-frequency=16000"
    assert (models / "vosk-model-small-de" / "absolute.txt").exists()
    assert not (models / "vosk-model-small-de" / "conf" / "._model.conf").exists()
    assert all(path.stat().st_mode & 0o7022 == 0 for path in models.rglob("*") if not path.is_symlink())
    assert (tree.parent / "bin" / "models" / "vosk-model-small-de" / "conf" / "model.conf").exists()
    assert "Überspringe Entpacken" in prepared(tree)
