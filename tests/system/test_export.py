"""Exporting a patient's images as ZIP files, judged by 7z, unzip and Python's zipfile, and mailed to a real SMTP
server."""

import functools
import io
import json
import os
import re
import shutil
import subprocess
import zipfile
from concurrent.futures import ThreadPoolExecutor
from datetime import date, datetime, timedelta
from urllib.parse import quote

import numpy
import pydicom
import pytest
from PIL import Image

from samples import radiographs
from samples.orvanis import OrvanisArchive
from samples.people import Person
from samples.remote_proxy import RemoteProxy
from tests.support.archives import (RADIOGRAPH, RECORDINGS, add_tiff_and_dicom, archive_of_one_patient,
                                    read_while_repointing, unbound)
from tests.support.mail import Mailbox, mail_settings, parse
from tests.support.program import measures_peak_memory, wait_until

PATIENT = Person("Müller", "Jörg", date(1970, 1, 2), "K-7")
OTHER = Person("Meier <b>", "Max & Co", date(1980, 5, 6), "K-8")
PASSWORD = "tisch-lampe-Äpfel-42"


@pytest.fixture(scope="module")
def mailbox():
    with Mailbox() as mailbox:
        yield mailbox


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(PATIENT)
    add_tiff_and_dicom(archive, patient, PATIENT)
    archive.add_recording(patient, "c.tif", radiographs.encode(RADIOGRAPH[::2, ::2], "TIFF"),
                          taken=datetime(2025, 3, 2, 8, 0))
    # Large enough to be compressed beside the fetching of the next image.
    noise = numpy.random.default_rng(7).integers(0, 65535, (700, 900), dtype=numpy.uint16)
    archive.add_recording(patient, "d.tif", radiographs.encode(noise, "TIFF"), taken=datetime(2025, 3, 1, 8, 0))
    other = archive.add_patient(OTHER)
    archive.add_recording(other, "e.tif", radiographs.encode(RADIOGRAPH[::4, ::4], "TIFF"),
                          taken=datetime(2025, 2, 1, 8, 0))
    archive.database.close()
    return archive


@pytest.fixture(scope="module")
def program(make_shared_program, archive, mailbox):
    return make_shared_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox))


def opened(program, last_name):
    """A browser on the export page of the patient, who keeps the id that the page sends."""
    client = program.login()
    row = client.search(last_name)[0]
    client.open_patient(row)
    client.patient_id = row["id"]
    return client


@pytest.fixture(scope="module")
def client(program):
    return opened(program, "Müller")


def selection(client):
    """The selection as the page sends it: each recording's original with its label."""
    recordings = client.get("/patient/api/get_active_patient_images").json()["aufnahmen"]
    return [{"id": r["orig"], "original": "/patient/api/get_dicom_raw?path=" + quote(r["orig"]),
             "label": f"{r['typ']} | {r['datum']} {r['aufnahmezeit']}"} for r in recordings]


@pytest.fixture(scope="module")
def images(client):
    return selection(client)


def export(client, **fields):
    return client.post("/ausgabe/api/export-zip", json={"patient_id": client.patient_id, **fields})


def seven_zip(archive_bytes, folder, password):
    path = folder / "export.zip"
    path.write_bytes(archive_bytes)
    return subprocess.run(["7z", "x", "-y", f"-p{password}", f"-o{folder / 'out'}", str(path)],
                          capture_output=True, text=True)


FORMS = {
    "plain": {"encrypted": False},
    "aes": {"encrypted": True, "encryption_mode": " AES ", "password": PASSWORD},
    "zipcrypto": {"encrypted": True, "encryption_mode": "zipcrypto", "password": PASSWORD},
}


@pytest.mark.parametrize("form, name", [
    ("plain", "Export_png.zip"),
    ("aes", "Export_png_aes_verschluesselt.zip"),
    ("zipcrypto", "Export_png_windows_kompatibel.zip"),
])
def test_every_form_opens_with_its_password_and_holds_what_the_image_route_delivers(client, images, tmp_path, form,
                                                                                      name):
    answer = export(client, images=images, image_format="PNG", **FORMS[form])
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/zip"
    assert re.fullmatch(f'attachment; filename="?{name}"?', answer.headers["Content-Disposition"])

    expected = {}
    for position, image in enumerate(images, 1):
        label = re.sub(r"[^a-zA-Z0-9._-]+", "_", image["label"]).strip("._-")
        expected[f"{position:03}_{label}.png"] = client.get(image["original"] + "&format=png").content

    password = PASSWORD if form != "plain" else ""
    result = seven_zip(answer.content, tmp_path, password)
    assert result.returncode == 0, result.stdout + result.stderr
    assert {path.name: path.read_bytes() for path in (tmp_path / "out").iterdir()} == expected

    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        assert archive.namelist() == list(expected), "in the order of the selection"
        encrypted = {info.flag_bits & 1 for info in archive.infolist()}
        assert encrypted == ({1} if form != "plain" else {0})
        if form != "aes":  # zipfile knows the traditional cipher only
            for entry, content in expected.items():
                assert archive.read(entry, pwd=password.encode() or None) == content

    if form != "plain":
        shutil.rmtree(tmp_path / "out")
        assert seven_zip(answer.content, tmp_path, "falsch").returncode != 0
    if form != "aes":
        listing = subprocess.run(["unzip", "-t", "-P", password, str(tmp_path / "export.zip")], capture_output=True,
                                 text=True)
        assert listing.returncode == 0 and "No errors detected" in listing.stdout, listing.stdout


def without_uids_and_times(dataset):
    return {element.tag: element.value for element in dataset.iterall()
            if element.VR not in ("UI", "DA", "TM", "DT") and element.tag != 0x7FE00010}


def test_dicom_entries_are_what_the_image_route_delivers(client, images):
    answer = export(client, images=images)  # no format: DICOM
    assert re.search(r'filename="?Export_dicom\.zip"?', answer.headers["Content-Disposition"])
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        assert [name.rsplit(".", 1)[1] for name in archive.namelist()] == ["dcm"] * 4
        for name, image in zip(archive.namelist(), images):
            exported = pydicom.dcmread(io.BytesIO(archive.read(name)))
            direct = pydicom.dcmread(io.BytesIO(client.get(image["original"] + "&format=dicom").content))
            # Stored originals name the patient themselves; wrapped ones take the selected patient.
            assert PATIENT.last_name in str(exported.PatientName)
            assert without_uids_and_times(exported) == without_uids_and_times(direct)
            numpy.testing.assert_array_equal(exported.pixel_array, direct.pixel_array)


def test_only_images_are_fetched_and_each_keeps_its_position(program, client, images):
    original = images[0]["original"]
    unbound_original = "/patient/api/get_dicom_raw?path=" + quote(unbound(images[0]["id"]))
    assert unbound_original != original
    selection = [
        {"original": original, "label": "../../Röntgen | 01.02.2025 10:00:00"},
        {"label": "kein Bild"},
        {"original": original.replace("a.tif", "fehlt.tif"), "label": "fehlt"},
        {"original": "/ausgabe/", "label": "Seite"},
        {"original": "/patient/api/logout_patient", "label": "Abmelden"},
        {"original": "http://example.org" + original + "&format=dicom#x", "label": "äöü"},
        {"original": original.lstrip("/"), "label": "x" * 100},
        {"original": original, "id": "other keys are ignored"},
        {"original": unbound_original, "label": "ohne Bindung"},
    ] + [{"original": original, "label": f"wieder {k}"} for k in range(1000)]
    # Whatever cannot be had is named, and nothing is exported.
    answer = export(client, images=selection, image_format="jpg")
    assert (answer.status_code, answer.json()) == (422, unavailable(
        [("fehlt", NOT_THE_PATIENTS), ("Seite", "kein Bild"), ("Abmelden", "kein Bild")]))
    answer = export(client, images=[image for image in selection if image.get("label") not in
                                    ("fehlt", "Seite", "Abmelden")], image_format="jpg")
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        # However it is written and however often it is listed, one recording is packed once, at its first place.
        assert archive.namelist() == ["001_R_ntgen_01.02.2025_10_00_00.jpg"]
        assert archive.read(archive.namelist()[0]) == client.get(original + "&format=jpg").content
    wait_until(lambda: "Datei konnte nicht gelesen werden: /ausgabe/?format=jpg Status=403" in program.log, "the warning")
    assert "fehlt.tif&format=jpg Status=409" in program.log, "an image that is none of the patient's"
    assert client.get("/ausgabe/").status_code == 200, "the export did not release the patient"


TOO_LONG = ("Das Passwort ist für eine AES-verschlüsselte ZIP-Datei zu lang: Erlaubt sind höchstens 99 Zeichen, "
            "Umlaute und ß zählen doppelt.")


@pytest.mark.parametrize("request_options, status, error", [
    ({"data": ""}, 400, "Keine Bilder für den ZIP-Export ausgewählt."),
    ({"data": {"images": "x"}}, 400, "Keine Bilder für den ZIP-Export ausgewählt."),
    ({"json": {"images": []}}, 400, "Keine Bilder für den ZIP-Export ausgewählt."),
    ({"json": {"images": "SELECTION", "encrypted": True, "password": "   "}}, 400,
     "Für verschlüsselte ZIP-Dateien wird ein Passwort benötigt."),
    ({"json": {"images": "SELECTION", "encrypted": "true", "password": PASSWORD}}, 400,
     "Der Wert für 'encrypted' muss true oder false sein."),
    ({"json": {"images": "SELECTION", "encrypted": 1, "password": PASSWORD}}, 400,
     "Der Wert für 'encrypted' muss true oder false sein."),
    ({"json": {"images": [{"original": f"/patient/api/get_dicom_raw?path=orvanis::{k}.tif"} for k in range(5)]}}, 400,
     "Die Auswahl enthält mehr Bilder, als der Patient Aufnahmen hat."),
    ({"json": {"images": [{"label": "kein Bild"}]}}, 400, "Keine Bilder für den ZIP-Export ausgewählt."),
    # 7-Zip opens no AES archive with a longer password: 100 bytes, of 50 letters.
    ({"json": {"images": "SELECTION", "encrypted": True, "password": "ä" * 50}}, 400, TOO_LONG),
    ({"json": {"images": "SELECTION", "encrypted": True, "encryption_mode": "aes", "password": "x" * 100}}, 400,
     TOO_LONG),
])
def test_refused_exports(client, images, request_options, status, error):
    if request_options.get("json", {}).get("images") == "SELECTION":
        request_options["json"]["images"] = images
    if "json" in request_options:
        request_options["json"]["patient_id"] = client.patient_id
    answer = client.post("/ausgabe/api/export-zip", **request_options)
    assert (answer.status_code, answer.json()) == (status, {"error": error})


@pytest.mark.parametrize("form, password", [("aes", "x" * 97 + "ä"), ("zipcrypto", "ä" * 60)])
def test_the_longest_password_that_a_form_takes_opens_it(client, images, tmp_path, form, password):
    answer = export(client, images=images[:1], image_format="png", **{**FORMS[form], "password": password})
    assert answer.status_code == 200, answer.text
    result = seven_zip(answer.content, tmp_path, password)
    assert result.returncode == 0, result.stdout + result.stderr


def test_an_unknown_encryption_mode_gives_aes(client, images):
    answer = export(client, images=images[:1], encrypted=True, encryption_mode="rot13", password=PASSWORD)
    assert "_aes_verschluesselt.zip" in answer.headers["Content-Disposition"]
    with zipfile.ZipFile(io.BytesIO(answer.content)) as archive:
        assert archive.infolist()[0].compress_type == 99, "WinZip AES"


def test_passwords_are_memorable_and_fresh(client):
    passwords = {client.post("/ausgabe/api/generate-password").json()["password"] for _ in range(5)}
    assert len(passwords) == 5
    for password in passwords:
        assert re.fullmatch(r"([a-z]{3,11}-){5}[1-9][0-9]", password), password


def mail(client, **fields):
    return client.post("/ausgabe/api/send-mail", json={"patient_id": client.patient_id, **fields})


def test_the_mail_carries_the_archive_and_a_cleaned_message(client, images, mailbox):
    mailbox.messages.clear()
    message = ('<p style="color: red; position: fixed">Grüße an Jörg</p><script>alert(1)</script>'
               '<a href="http://boese.example">Link</a><style>p {display:none}</style><img src=x onerror=alert(2)>')
    answer = mail(client, recipient=" empfaenger@example.org ", subject="Befund für Jörg", message=message,
                  images=images, image_format="png", encrypted=True, encryption_mode="zipcrypto", password=PASSWORD)
    assert answer.json() == {"success": True, "message": "E-Mail wurde versendet."}
    sent = parse(wait_until(lambda: mailbox.messages, "the mail")[0])
    assert sent["To"] == "empfaenger@example.org" and sent["Subject"] == "Befund für Jörg"
    html = sent.get_body(("html",)).get_content()
    assert html == '<p style="color: red;">Grüße an Jörg</p>Link'
    assert sent.get_body(("plain",)).get_content().split() == ["Grüße", "an", "Jörg", "Link"]
    (attachment,) = sent.iter_attachments()
    assert attachment.get_filename() == "Export_png_windows_kompatibel.zip"
    assert attachment.get_content_type() == "application/zip"
    with zipfile.ZipFile(io.BytesIO(attachment.get_content())) as archive:
        assert len(archive.namelist()) == 4
        assert archive.read(archive.namelist()[0], pwd=PASSWORD.encode()) == client.get(
            images[0]["original"] + "&format=png").content
    assert PASSWORD not in sent.as_string()


@pytest.mark.parametrize("encrypted", [True, False])
def test_an_empty_message_becomes_the_default_text(client, images, mailbox, encrypted):
    mailbox.messages.clear()
    answer = mail(client, recipient="a@example.org", message="<script>x</script>  ", images=images[:1],
                  encrypted=encrypted, password=PASSWORD)
    assert answer.status_code == 200
    sent = parse(wait_until(lambda: mailbox.messages, "the mail")[0])
    assert sent["Subject"] == f"Bildexport {PATIENT.last_name}, {PATIENT.first_name}"
    text = sent.get_body(("plain",)).get_content()
    assert f"anbei erhalten Sie den Bildexport für {PATIENT.last_name}, {PATIENT.first_name}." in text
    assert ("passwortgeschützt" in text) == encrypted


@pytest.mark.parametrize("fields, error", [
    ({"images": "SELECTION"}, "Keine Empfängeradresse angegeben."),
    ({}, "Keine Empfängeradresse angegeben."),
    ({"recipient": "a@example.org"}, "Keine Bilder für den Mailversand ausgewählt."),
    ({"recipient": "a@example.org", "images": "SELECTION", "encrypted": True},
     "Für verschlüsselte ZIP-Dateien wird ein Passwort benötigt."),
    ({"recipient": "a@example.org", "images": "SELECTION", "encrypted": True, "password": "ß" * 50}, TOO_LONG),
])
def test_refused_mails(client, images, mailbox, fields, error):
    mailbox.messages.clear()
    if fields.get("images") == "SELECTION":
        fields["images"] = images
    answer = mail(client, **fields)
    assert (answer.status_code, answer.json()) == (400, {"error": error})


def unavailable(reasons, nothing_done="Es wurde keine ZIP-Datei erstellt."):
    """The refusal of an export that lacks the images of `reasons`, a list of labels and reasons."""
    names = "; ".join(f"„{label}“ ({reason})" for label, reason in reasons)
    count = "Ein Bild konnte" if len(reasons) == 1 else f"{len(reasons)} Bilder konnten"
    pronoun = "es" if len(reasons) == 1 else "sie"
    return {"error": f"{count} nicht gelesen werden: {names}. {nothing_done} Bitte nehmen Sie {pronoun} aus der "
                     "Auswahl heraus oder versuchen Sie es später noch einmal.",
            "unavailable": [{"label": label, "reason": reason} for label, reason in reasons]}


NOT_THE_PATIENTS = "keine Aufnahme des ausgewählten Patienten"


@pytest.mark.parametrize("selected", [
    [{"original": "/patient/api/get_dicom_raw?path=x"}],
    # The thumbnail route answers a missing picture with its placeholder, which is no image of the patient.
    [{"original": "/patient/api/thumbnail?path=orvanis::P_1%5Cnichts.jpg", "label": " nichts "}],
])
def test_no_mail_leaves_when_no_image_could_be_read(client, mailbox, selected):
    mailbox.messages.clear()
    label = selected[0].get("label", "Bild 1").strip()
    answer = mail(client, recipient="a@example.org", images=selected)
    assert (answer.status_code, answer.json()) == (
        422, unavailable([(label, NOT_THE_PATIENTS)], "Es wurde keine E-Mail versendet."))
    assert mailbox.messages == []


def test_a_mail_failure_is_reported(make_program, archive, images):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL={"ENABLED": False})
    client = opened(program, "Müller")
    answer = mail(client, recipient="a@example.org", images=images)
    assert (answer.status_code, answer.json()) == (500, {"success": False, "error": "Mailversand ist deaktiviert"})
    wait_until(lambda: "Mailversand fehlgeschlagen: Mailversand ist deaktiviert" in program.log, "the log line")


def test_the_export_page_names_its_routes(client):
    page = client.get("/ausgabe/").text
    for route in ("/ausgabe/api/send-mail", "/ausgabe/api/generate-password", "/ausgabe/api/export-zip"):
        assert f'"{route}"' in page
    assert "quill/js/quill.js" in page and f"{PATIENT.last_name}, {PATIENT.first_name} - Tavrinox 4 Web" in page


def test_the_patient_name_is_text_in_the_default_mail(program, images, mailbox):
    mailbox.messages.clear()
    client = opened(program, "Meier")
    assert mail(client, recipient="a@example.org", images=selection(client)).status_code == 200
    sent = parse(wait_until(lambda: mailbox.messages, "the mail")[0])
    assert sent["Subject"] == "Bildexport Meier <b>, Max & Co"
    assert "für Meier &lt;b&gt;, Max &amp; Co." in sent.get_body(("html",)).get_content()


@pytest.mark.parametrize("fields", [
    {"recipient": "empfaenger@example.org\r\nBcc: boese@example.org"},
    {"recipient": "empfaenger@example.org\nBcc: boese@example.org"},
    {"recipient": "empfaenger@example.org", "subject": "Befund\rBcc: boese@example.org"},
], ids=["CR LF in the recipient", "LF in the recipient", "CR in the subject"])
def test_a_line_break_in_a_mail_header_is_refused_with_the_reason(client, images, mailbox, fields):
    mailbox.messages.clear()
    answer = mail(client, images=images, image_format="png", **fields)
    assert (answer.status_code, answer.json()) == (
        400, {"error": "Empfänger und Betreff dürfen keine Zeilenumbrüche enthalten."})
    assert mailbox.messages == []


PATIENT_CHANGED = {"error": "patient_changed",
                   "message": "Der ausgewählte Patient wurde inzwischen gewechselt. Bitte laden Sie die Seite neu."}
ARCHIVES_CHANGED = {"error": "patient_changed", "reason": "archives_changed",
                    "message": "Die Archiveinstellungen wurden geändert. Bitte suchen Sie den Patienten erneut."}


@pytest.mark.parametrize("route, fields", [
    ("export-zip", {}),
    ("send-mail", {"recipient": "a@example.org"}),
])
@pytest.mark.parametrize("page_patient", ["Müller", "MÜLLER", "none", "", 1])
def test_a_page_of_another_patient_exports_and_sends_nothing(program, mailbox, route, fields, page_patient):
    stale = opened(program, "Müller")
    images = selection(stale)
    # Another tab of the same browser, or the practice software, selects someone else.
    stale.open_patient(stale.search("Meier")[0])
    mailbox.messages.clear()
    fetched = program.log.count("ZIP/Mail-Export")
    body = {"images": images, **fields}
    if page_patient != "none":
        ids = {"Müller": stale.patient_id, "MÜLLER": stale.patient_id.upper()}
        body["patient_id"] = ids.get(page_patient, page_patient)
    answer = stale.post(f"/ausgabe/api/{route}", json=body)
    assert (answer.status_code, answer.json()) == (409, PATIENT_CHANGED)
    assert program.log.count("ZIP/Mail-Export") == fetched, "nothing was fetched"
    assert mailbox.messages == []


@pytest.mark.parametrize("image_format", ["png", "dicom"])
def test_an_export_takes_only_the_images_of_the_selected_patient(program, client, images, image_format):
    # Images of another patient, from a queue that an older page left or from a hand-made request, would go out
    # under this patient's name.
    foreign = selection(opened(program, "Meier"))
    refusal = unavailable([(image["label"], NOT_THE_PATIENTS) for image in foreign])
    answer = export(client, images=foreign + images[:1], image_format=image_format)
    assert (answer.status_code, answer.json()) == (422, refusal)
    answer = export(client, images=foreign, image_format=image_format)
    assert (answer.status_code, answer.json()) == (422, refusal)


def test_a_wrapped_image_names_the_patient_whose_recording_it_is(program, images):
    tiff = next(image["original"] for image in images if image["id"].endswith("a.tif")) + "&format=dicom"
    own = opened(program, "Müller").get(tiff)
    assert own.status_code == 200 and "export.dcm" in own.headers["Content-Disposition"]
    assert str(pydicom.dcmread(io.BytesIO(own.content)).PatientName) == f"{PATIENT.last_name}, {PATIENT.first_name}"

    other = opened(program, "Meier")
    assert (other.get(tiff).status_code, other.get(tiff).json()) == (409, PATIENT_CHANGED)
    stored = next(image["original"] for image in images if image["id"].endswith("b.dcm")) + "&format=dicom"
    assert PATIENT.last_name in str(pydicom.dcmread(io.BytesIO(other.get(stored).content)).PatientName), \
        "an original names its patient itself"

    nobody = program.login().get(tiff)
    assert str(pydicom.dcmread(io.BytesIO(nobody.content)).PatientName) == "Patient^Unbekannt"


def noise_jpeg(rows, columns):
    buffer = io.BytesIO()
    Image.fromarray(numpy.random.default_rng(1).integers(0, 256, (rows, columns, 3), numpy.uint8)).save(buffer, "JPEG")
    return buffer.getvalue()


@pytest.mark.parametrize("image_format", ["png", "dicom"])
def test_an_export_that_lacks_an_image_names_it_and_sends_nothing(make_program, mailbox, tmp_path, image_format):
    # A recording whose file was renamed, and a picture that needs more memory than the budget has.
    archive = OrvanisArchive(tmp_path / "archive")
    patient = archive.add_patient(PATIENT)
    archive.add_recording(patient, "da.tif", radiographs.encode(RADIOGRAPH[::4, ::4], "TIFF"),
                          taken=datetime(2025, 3, 3, 8, 0))
    archive.add_recording(patient, "weg.tif", taken=datetime(2025, 3, 2, 8, 0))
    archive.add_recording(patient, "gross.jpg", noise_jpeg(4000, 4000), taken=datetime(2025, 3, 1, 8, 0))
    archive.database.close()
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox),
                           SERVER={"DECODING_MEMORY_MB": 150})
    client = opened(program, "Müller")
    images = selection(client)
    labels = [image["label"] for image in images]
    mailbox.messages.clear()
    for route, fields, nothing_done in [("export-zip", {}, "Es wurde keine ZIP-Datei erstellt."),
                                        ("send-mail", {"recipient": "a@example.org"}, "Es wurde keine E-Mail versendet.")]:
        body = {"patient_id": client.patient_id, "images": images, "image_format": image_format, **fields}
        answer = client.post(f"/ausgabe/api/{route}", json=body)
        assert (answer.status_code, answer.json()) == (422, unavailable(
            [(labels[1], "nicht gefunden"), (labels[2], "zu groß für diesen Server")], nothing_done))
        body["images"] = images[:1]
        assert client.post(f"/ausgabe/api/{route}", json=body).status_code == 200
    assert len(wait_until(lambda: mailbox.messages, "the mail of the one image")) == 1


@pytest.mark.parametrize("action", ["generate-password", "export-zip", "send-mail"])
def test_the_actions_answer_post_only(client, action):
    assert client.get(f"/ausgabe/api/{action}").status_code == 405



def peer_entry(peer):
    # The peer holds a request as long as a test needs; the time-out only ends a test that went wrong.
    return {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url, "API_KEY": peer.api_key, "TIMEOUT": 300}


@pytest.mark.parametrize("route", ["send-mail", "export-zip", "vdds"])
def test_an_export_that_a_save_repoints_the_archive_under_sends_nothing(make_program, mailbox, tmp_path, route):
    # Every export reads all its images before its first byte, so no reader can hold it half-way: the peer does. It
    # answers the first image and holds the second while a save puts in its place another peer, which keeps other
    # images under the same references. The rest of the export would hold the other person's images.
    with RemoteProxy(tmp_path / "first") as first, RemoteProxy(tmp_path / "second") as second:
        person = first.archive.patients[0]
        for peer, seed in [(first, 1), (second, 2)]:
            recording = peer.archive.details[person["id"]]["aufnahmen"][0]
            again = {**recording, "id": recording["id"] + 1000, "orig": recording["orig"].replace("original", "again")}
            peer.archive.details[person["id"]]["aufnahmen"].append(again)
            pixels = numpy.random.default_rng(seed).integers(0, 65535, (300, 400), dtype=numpy.uint16)
            for reference in (recording["orig"], again["orig"]):
                peer.archive.files[reference] = (pixels, radiographs.dicom(pixels, PATIENT))
        program = make_program(DATA_SOURCES={"fern": peer_entry(first)}, MAIL=mail_settings(mailbox))
        client, admin = opened(program, person["nachname"]), program.login()
        images = selection(client)
        assert len(images) == 2
        mailbox.messages.clear()
        first.files_before_hold = 1
        if route == "vdds":
            send = functools.partial(program.api_client().post, "/vdds/api/media/thumbnails",
                                     json={"items": [{"mmoid": str(k), "path": image["id"]}
                                                     for k, image in enumerate(images)]})
        else:
            body = {"patient_id": client.patient_id, "images": images, "image_format": "png",
                    "recipient": "a@example.org"}
            send = functools.partial(client.post, f"/ausgabe/api/{route}", json=body)
        with ThreadPoolExecutor(1) as pool:
            answer = pool.submit(send)
            assert first.files_held.wait(90), "the second image was never asked for"
            saved = admin.post("/admin/api/data_sources/save", json={"fern": peer_entry(second)})
            assert saved.json()["success"] is True
            first.release_files()
            answer = answer.result()
    assert (answer.status_code, answer.json()) == (409, ARCHIVES_CHANGED)
    assert mailbox.messages == []


@pytest.mark.concurrent
def test_a_wrapped_image_names_the_patient_of_its_own_archive_while_saves_repoint_it(make_program, tmp_path):
    # Patient 1 of each archive has a.tif, wide in the first and tall in the second. The direct download of the
    # export page wraps it as DICOM, and a save between reading the image and naming its patient would put the
    # other archive's name on it.
    noise = numpy.random.default_rng(3).integers(0, 65535, (900, 1400), dtype=numpy.uint16)
    archives = []
    for index, (person, pixels) in enumerate([(PATIENT, noise), (OTHER, noise.T.copy())]):
        archive = OrvanisArchive(tmp_path / f"archive{index}")
        archive.add_recording(archive.add_patient(person), "a.tif", radiographs.encode(pixels, "TIFF"))
        archive.database.close()
        archives.append(archive)
    program = make_program(DATA_SOURCES={"orvanis": archives[0].settings()})
    admin, readers = program.login(), [opened(program, "Müller") for _ in range(3)]

    def read_once(client):
        answer = client.get("/patient/api/get_dicom_raw", params={"path": r"orvanis::P_1\a.tif", "format": "dicom"})
        # Refused as well while the archive is being rebuilt, when it does not answer.
        if answer.status_code in (409, 503):
            return 0
        assert answer.status_code == 200, answer.text
        dataset = pydicom.dcmread(io.BytesIO(answer.content))
        person = PATIENT if dataset.Columns > dataset.Rows else OTHER
        assert str(dataset.PatientName).startswith(person.last_name), (str(dataset.PatientName), dataset.Rows)
        return 1

    read_while_repointing(admin, "orvanis", archives, 30, readers, read_once)


LARGE_ENTRIES = 8


@pytest.fixture(scope="module")
def large_archive(tmp_path_factory):
    """A patient with eight 24 MiB DICOM files of noise, which deflate cannot shrink, linked to spare the disk."""
    archive = OrvanisArchive(tmp_path_factory.mktemp("large"))
    patient = archive.add_patient(PATIENT)
    noise = numpy.random.default_rng(11).integers(0, 65535, (3072, 4096), dtype=numpy.uint16)
    archive.write_file(r"P_1\big.dcm", radiographs.dicom(noise, PATIENT))
    files = archive.share / "P_1"
    for k in range(LARGE_ENTRIES):
        os.link(files / "big.dcm", files / f"big{k}.dcm")
        archive.add_recording(patient, f"big{k}.dcm", taken=datetime(2025, 1, 1, 8, 0) + timedelta(minutes=k))
    archive.database.close()
    return archive, (files / "big.dcm").read_bytes()


@measures_peak_memory
@pytest.mark.parametrize("form, image_format", [("plain", "dicom"), ("aes", "dicom"), ("zipcrypto", "dicom"),
                                                ("plain", "tif")])
def test_an_export_is_streamed_with_the_memory_of_one_entry(make_program, large_archive, tmp_path, form,
                                                            image_format):
    archive, original = large_archive
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    client = opened(program, "Müller")
    images = selection(client)
    assert len(images) == LARGE_ENTRIES
    # The same recording listed again, under another label, is packed once.
    images.append({**images[0], "label": "noch einmal"})
    program.reset_peak()
    peak_before = program.status("VmHWM")
    path = tmp_path / "export.zip"
    with export(client, images=images, image_format=image_format, stream=True, **FORMS[form]) as answer:
        assert answer.status_code == 200
        with path.open("wb") as file:
            for piece in answer.iter_content(1 << 20):
                file.write(piece)
    # The whole archive is eight times an entry; one entry's conversion and a few buffers are all that is held.
    assert program.status("VmHWM") - peak_before < (len(original) >> 10) * 2 + (48 << 10)
    content = original if image_format == "dicom" else client.get(images[-2]["original"] + "&format=tif").content
    assert path.stat().st_size > LARGE_ENTRIES * len(content)

    extension = "dcm" if image_format == "dicom" else image_format
    names = [f"{k + 1:03}_{re.sub(r'[^a-zA-Z0-9._-]+', '_', image['label']).strip('._-')}.{extension}"
             for k, image in enumerate(images[:LARGE_ENTRIES])]
    with zipfile.ZipFile(path) as exported:
        assert exported.namelist() == names
        if form == "plain":
            assert exported.testzip() is None
            assert exported.read(names[-1]) == content
    if form != "plain":  # 7z checks the checksum of each entry, or the authentication code of AES
        listing = subprocess.run(["7z", "t", f"-p{PASSWORD}", str(path)], capture_output=True, text=True)
        assert listing.returncode == 0 and "Everything is Ok" in listing.stdout, listing.stdout + listing.stderr
        assert f"Files: {LARGE_ENTRIES}" in listing.stdout
        extracted = subprocess.run(["7z", "x", "-y", f"-p{PASSWORD}", f"-o{tmp_path / 'out'}", str(path), names[-1]],
                                   capture_output=True, text=True)
        assert extracted.returncode == 0, extracted.stdout + extracted.stderr
        assert (tmp_path / "out" / names[-1]).read_bytes() == content


@measures_peak_memory
def test_a_mail_beyond_the_mail_size_limit_is_refused_with_the_reason(make_program, large_archive, mailbox):
    archive, original = large_archive
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox))
    client = opened(program, "Müller")
    mailbox.messages.clear()
    program.reset_peak()
    peak_before = program.status("VmHWM")
    answer = mail(client, recipient="a@example.org", images=selection(client))
    assert (answer.status_code, answer.json()) == (413, {"error": (
        "Die ZIP-Datei wird für den Mailversand zu groß (höchstens 18 MB). Bitte wählen Sie weniger Bilder aus oder "
        "laden Sie die ZIP-Datei herunter.")})
    # Eight entries of noise would make a ZIP file of 192 MiB; the mail holds no more than its limit.
    assert program.status("VmHWM") - peak_before < (18 << 10) + (48 << 10)
    assert mailbox.messages == []


@measures_peak_memory
def test_the_mails_of_one_login_are_built_within_the_decoding_budget(make_program, mailbox, tmp_path):
    # A 12 MiB image of noise, which deflate cannot shrink: each mail carries an archive of that size.
    archive = OrvanisArchive(tmp_path / "archive")
    patient = archive.add_patient(PATIENT)
    noise = numpy.random.default_rng(5).integers(0, 65535, (2048, 3072), dtype=numpy.uint16)
    archive.add_recording(patient, "rauschen.dcm", radiographs.dicom(noise, PATIENT), taken=datetime(2025, 1, 1, 8, 0))
    archive.database.close()
    budget_mb = 200
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()}, MAIL=mail_settings(mailbox),
                           SERVER={"DECODING_MEMORY_MB": budget_mb})
    client = opened(program, "Müller")
    images = selection(client)
    mailbox.messages.clear()
    program.reset_peak()
    peak_before = program.status("VmHWM")

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: mail(client, recipient="a@example.org", images=images), range(8)))
    # Each waits for its turn, and one that waits too long is told to come back.
    statuses = [answer.status_code for answer in answers]
    assert set(statuses) <= {200, 503} and 200 in statuses
    assert program.status("VmHWM") - peak_before < (budget_mb << 10) + (48 << 10)
    assert len(wait_until(lambda: len(mailbox.messages) == statuses.count(200) and mailbox.messages)) == statuses.count(200)


@measures_peak_memory
def test_bulk_thumbnails_are_streamed_with_the_memory_of_one(make_program, tmp_path):
    archive, _ = archive_of_one_patient(tmp_path / "archive", PATIENT, 1)
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    items = [{"mmoid": str(k), "path": rf"orvanis::P_1\Preview\img{k}.jpg"} for k in range(RECORDINGS)]
    single = len(program.api_client().get("/vdds/api/media/thumbnail", params={"path": items[0]["path"]}).content)
    program.reset_peak()
    peak_before = program.status("VmHWM")
    path = tmp_path / "thumbnails.zip"
    with program.api_client().post("/vdds/api/media/thumbnails", json={"items": items}, stream=True) as answer:
        assert answer.status_code == 200
        with path.open("wb") as file:
            for piece in answer.iter_content(1 << 20):
                file.write(piece)
    # The archive holds 120 thumbnails of more than a megabyte each.
    assert path.stat().st_size > 0.9 * RECORDINGS * single
    assert program.status("VmHWM") - peak_before < (single >> 10) + (48 << 10)
    with zipfile.ZipFile(path) as thumbnails:
        assert thumbnails.namelist() == [f"{k}.jpg" for k in range(RECORDINGS)] + ["manifest.json"]
        assert thumbnails.testzip() is None
        assert json.loads(thumbnails.read("manifest.json"))["files"] == {str(k): f"{k}.jpg" for k in range(RECORDINGS)}
