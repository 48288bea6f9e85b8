"""A request that names an image outside the archives, or sends input that cannot be used, is refused with the same
status on every route."""

import numpy
import pydicom
import pytest

from samples import radiographs
from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import Person
from tests.support import volumes
from tests.support.archives import RADIOGRAPH
from tests.support.program import wait_until

PATIENT = Person("Meier", "Max")
CURVE = [{"x": 0.2, "y": 0.3}, {"x": 0.8, "y": 0.3}]

# Each image route, with how it is asked for an image.
IMAGE_ROUTES = {
    "thumbnail": ("user", "GET", "/patient/api/thumbnail"),
    "capabilities": ("user", "GET", "/patient/api/viewer_capabilities"),
    "image": ("user", "GET", "/patient/api/get_dicom_raw"),
    "dicom": ("user", "GET", "/patient/api/get_dicom_raw?format=dicom"),
    "metadata": ("user", "GET", "/patient/api/get_dicom_metadata"),
    "volume metadata": ("user", "GET", "/patient/api/volume/metadata"),
    "volume debug": ("user", "GET", "/patient/api/volume/debug"),
    "slice": ("user", "GET", "/patient/api/volume/slice?axis=coronal&index=2"),
    "panorama": ("user", "POST", "/patient/api/volume/panorama"),
    "reformat": ("user", "POST", "/patient/api/volume/reformat"),
    "vdds thumbnail": ("key", "GET", "/vdds/api/media/thumbnail"),
}
# A reference that climbs out of the patient folders, or names a drive, is refused wherever it is sent.
OUTSIDE = [r"orvanis::P_1\..\..\x.dcm", r"orvanis::C:\x.dcm", r"orvanis::\\server\share\P_1\x.dcm"]
# References that no archive holds are not found; the gallery's thumbnail shows the placeholder instead.
MISSING = [r"niemand::P_1\x.jpg", r"C:\x.jpg"]


def write_damaged_volume(file):
    """A colour volume, which cannot be shown, with one pixel spacing where two belong."""
    volumes.write_volume(file, volumes.volume_array(frames=4, rows=8, cols=10, dtype=numpy.uint8, high=256),
                         pixel_spacing=(0.3,), PlanarConfiguration=0)
    data = pydicom.dcmread(file)
    data.SamplesPerPixel = 3
    data.PhotometricInterpretation = "RGB"
    data.Columns = data.Columns // 2
    data.PixelData = data.PixelData + data.PixelData[: len(data.PixelData) // 2]
    data.save_as(file)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(PATIENT)
    file = tmp_path_factory.mktemp("file") / "CT.dcm"
    volumes.write_volume(file, volumes.volume_array(frames=4, rows=8, cols=10), volumes.ExplicitVRLittleEndian)
    archive.volume = "orvanis::" + archive.add_recording(patient, "CT.dcm", file.read_bytes(), kind=VOLUME).path
    write_damaged_volume(file)
    archive.damaged = "orvanis::" + archive.add_recording(patient, "CT2.dcm", file.read_bytes(), kind=VOLUME).path
    preview = radiographs.preview(RADIOGRAPH)
    tiff = archive.add_recording(patient, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), preview)
    archive.preview = "orvanis::" + tiff.preview_path
    archive.database.close()
    return archive


@pytest.fixture(scope="module")
def clients(program):
    user = program.login()
    row = user.search("Meier")[0]
    user.open_patient(row)
    user.patient_id = row["id"]
    return {"user": user, "key": program.api_client()}


def ask(clients, route, path):
    client, method, url = IMAGE_ROUTES[route]
    if method == "POST":
        return clients[client].post(url, json={"path": path, "points": CURVE})
    return clients[client].get(url, params={"path": path})


@pytest.mark.parametrize("route", IMAGE_ROUTES)
def test_an_image_outside_the_archive_is_refused_on_every_route(clients, archive, route):
    assert ask(clients, route, archive.preview if route.endswith("thumbnail") else archive.volume).status_code == 200
    for path in OUTSIDE:
        answer = ask(clients, route, path)
        assert (answer.status_code, answer.headers["Content-Type"].split(";")[0]) == (403, "text/html"), path


def test_a_link_that_leads_out_of_the_share_or_the_import_folder_opens_nothing_there(program, clients, archive,
                                                                                     tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    volume = archive.share / "P_1" / "CT.dcm"
    (outside / "x.dcm").write_bytes(volume.read_bytes())
    (outside / "x.jpg").write_bytes((archive.share / archive.preview.split("::")[1].replace("\\", "/")).read_bytes())
    pending = archive.import_folder / PATIENT.guid / "M"
    pending.mkdir(parents=True)
    links = {
        r"P_1\Fremd": outside,
        rf"PENDING_IMPORT::{PATIENT.guid}\M\M.dcm": program.secrets_file,
        rf"PENDING_IMPORT::{PATIENT.guid}\Fremd": outside,
        # Links that stay inside serve their files.
        r"P_1\Kopie.dcm": volume,
        r"P_1\Ordner": volume.parent,
    }
    for ending in [".dcm", ".jpg"]:
        links |= {r"P_1\scan1" + ending: program.config_file, r"P_1\scan2" + ending: program.data / "users.db"}
    for reference, target in links.items():
        folder, relative = ((archive.import_folder, reference.split("::")[1]) if "::" in reference
                            else (archive.share, reference))
        (folder / relative.replace("\\", "/")).symlink_to(target, target_is_directory=target.is_dir())

    escaping = [r"P_1\scan1", r"P_1\scan2", r"P_1\Fremd\x", rf"PENDING_IMPORT::{PATIENT.guid}\M\M",
                rf"PENDING_IMPORT::{PATIENT.guid}\Fremd\x"]
    # The viewer's capabilities follow from the reference alone; every other route opens the file.
    for route in set(IMAGE_ROUTES) - {"capabilities"}:
        for reference in escaping:
            ending = ".jpg" if route.endswith("thumbnail") and reference.startswith("P_") else ".dcm"
            assert ask(clients, route, "orvanis::" + reference + ending).status_code == 403, (route, reference)
    for reference in [r"P_1\Kopie.dcm", r"P_1\Ordner\CT.dcm"]:
        answer = ask(clients, "dicom", "orvanis::" + reference)
        assert (answer.status_code, answer.content) == (200, volume.read_bytes()), reference

    # Each link is logged once, however often it is asked for.
    logged = lambda link: [line for line in program.log.splitlines() if "Verknüpfung verweigert" in line
                           and str(link) + " -> " in line]
    wait_until(lambda: logged(archive.share / "P_1" / "Fremd" / "x.dcm"), "the link to be logged")
    for link in [archive.share / "P_1" / "scan1.dcm", archive.share / "P_1" / "scan2.dcm", pending / "M.dcm"]:
        assert len(logged(link)) == 1, link


@pytest.mark.parametrize("route", IMAGE_ROUTES)
def test_an_image_that_no_archive_holds_is_not_found_on_every_route(clients, route):
    for path in MISSING:
        answer = ask(clients, route, path)
        assert answer.status_code == (200 if route == "thumbnail" else 404), path


@pytest.mark.parametrize("route", ["volume metadata", "volume debug", "slice", "panorama", "reformat"])
def test_a_volume_whose_data_cannot_be_read_is_the_servers_failure(clients, archive, route):
    assert ask(clients, route, archive.damaged).status_code == 500


@pytest.mark.parametrize("client, url, body, text", [
    ("user", "/ausgabe/api/export-zip", {"images": "a.tif"}, "Das Feld &#39;images&#39; muss eine Liste sein"),
    ("user", "/ausgabe/api/export-zip", {"images": [{"original": "a.tif"}], "image_format": 5},
     "Das Bildformat muss ein Text sein"),
    ("user", "/ausgabe/api/export-zip", {"images": [1]}, "Jedes Bild des Exports muss ein JSON-Objekt sein"),
    ("user", "/ausgabe/api/send-mail", {"recipient": 5}, "Das Feld &#39;recipient&#39; muss ein Text sein"),
    ("key", "/vdds/api/media/thumbnails", {"items": [1]},
     "Jedes Element von &#39;items&#39; muss ein JSON-Objekt sein"),
])
def test_a_field_of_the_wrong_kind_is_the_requests_fault(clients, client, url, body, text):
    if url.startswith("/ausgabe/"):
        body = {**body, "patient_id": clients["user"].patient_id}
    answer = clients[client].post(url, json=body)
    assert (answer.status_code, answer.headers["Content-Type"].split(";")[0]) == (400, "text/html")
    assert f"<p>{text}</p>" in answer.text
