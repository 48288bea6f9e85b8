"""A CBCT volume of an Orvanis archive, viewed through the volume routes of the running program."""

import io
import threading
from urllib.parse import quote

import numpy as np
import pytest
from PIL import Image

from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import people
from tests.support import volumes
from tests.support.archives import unbound
from tests.support.program import wait_until

PREFIX = "/patient/api/volume"
CURVE = [{"x": 0.15, "y": 0.3}, {"x": 0.35, "y": 0.75}, {"x": 0.65, "y": 0.8}, {"x": 0.9, "y": 0.25}]


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(people(1)[0])
    array = volumes.volume_array(frames=12, rows=30, cols=40)
    archive.refs = []
    for name, syntax in (("CT.dcm", volumes.ExplicitVRLittleEndian), ("CT-jls.dcm", volumes.JPEGLSLossless)):
        file = tmp_path_factory.mktemp("file") / name
        volumes.write_volume(file, array, syntax, slope=2, intercept=-1000, SliceThickness=0.4)
        archive.refs.append("orvanis::" + archive.add_recording(patient, name, file.read_bytes(), kind=VOLUME).path)
    archive.broken = "orvanis::" + archive.add_recording(patient, "broken.dcm", b"no DICOM", kind=VOLUME).path
    archive.array = array
    return archive


@pytest.fixture(scope="module")
def user(program):
    return program.login()


def picture(answer):
    assert answer.status_code == 200, answer.text
    return np.array(Image.open(io.BytesIO(answer.content)))


def kept_only_with_a_validator(answer):
    # A save can put another volume under the same reference: the browser asks again each time, as for 2-D images.
    assert (answer.headers["Cache-Control"], answer.headers["ETag"][0]) == ("private, no-cache", '"'), answer.headers
    return answer


@pytest.mark.parametrize("index", [0, 1])
def test_slices_and_curve_views_of_an_archived_volume(user, archive, index):
    ref = archive.refs[index]
    answer = user.get(PREFIX + "/slice", params={"path": ref, "axis": "coronal", "index": "4", "windowCenter": "2000"})
    assert answer.headers["Content-Type"] == "image/png"
    assert "slice.png" in answer.headers["Content-Disposition"]
    kept_only_with_a_validator(answer)
    again = user.get(PREFIX + "/slice", params={"path": ref, "axis": "coronal", "index": "4", "windowCenter": "2000"},
                     headers={"If-None-Match": answer.headers["ETag"]})
    assert (again.status_code, again.content) == (304, b"")
    expected = volumes.window(volumes.slice_view(archive.array, "coronal", 4), 2000, 3200, 600, slope=2, intercept=-1000)
    assert np.array_equal(picture(answer), expected)

    body = {"path": ref, "points": CURVE, "thickness": 3, "targetCount": 300}
    expected = volumes.window(volumes.panorama_view(archive.array, CURVE, spacing_x=0.25, thickness=3, count=300),
                              1900, 3200, 600, slope=2, intercept=-1000)
    answer = kept_only_with_a_validator(user.post(PREFIX + "/panorama", json=body))
    assert np.abs(picture(answer).astype(int) - expected).max() <= 1

    answer = kept_only_with_a_validator(user.post(PREFIX + "/reformat", json={"path": ref, "points": CURVE,
                                                                               "format": "jpeg"}))
    assert answer.headers["Content-Type"] == "image/jpeg"
    assert Image.open(io.BytesIO(answer.content)).size == (320, 12)
    assert user.post(PREFIX + "/reformat", json={"path": ref, "points": CURVE[:1]}).status_code == 400


def test_metadata_and_debug_describe_the_volume(user, archive):
    metadata = user.get(PREFIX + "/metadata", params={"path": archive.refs[0]}).json()
    assert (metadata["rows"], metadata["cols"], metadata["numFrames"], metadata["isVolume"]) == (30, 40, 12, True)
    debug = user.get(PREFIX + "/debug", params={"path": f"  {archive.refs[0]} "}).json()
    assert debug["path"] == archive.refs[0]
    assert debug["slice_limits"] == {"axial": 12, "sagittal": 40, "coronal": 30}


@pytest.mark.concurrent
def test_simultaneous_first_requests_share_one_volume_and_a_preparation_warms_it(user, archive):
    user.get(PREFIX + "/cache/clear")
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(user.get(PREFIX + "/slice", params={"path": archive.refs[0]})))
               for _ in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [answer.status_code for answer in answers] == [200] * 20
    [item] = user.get(PREFIX + "/cache/status").json()["local"]["items"]
    # The key also holds what tells the file from another that the archive files later under the same path.
    assert item["key"].startswith(archive.refs[0] + "|")

    assert user.get(PREFIX + "/cache/clear", params={"path": archive.refs[0]}).json()["result"] == \
        {"local": 1, "remote": {"orvanis": None}}
    started = user.post(PREFIX + "/prepare", json={"path": f" {archive.refs[0]} "}).json()
    assert started["ok"] and started["status_url"] == f"{PREFIX}/prepare/status/{started['job_id']}"
    job = wait_until(lambda: (job := user.get(started["status_url"]).json())["state"] in ("ready", "error") and job)
    assert (job["state"], job["progress"], job["path"]) == ("ready", 100, archive.refs[0])
    assert (job["result"]["frames"], job["result"]["rows"], job["result"]["cols"]) == (12, 30, 40)
    user.get(PREFIX + "/slice", params={"path": archive.refs[0]})
    assert user.get(PREFIX + "/cache/status").json()["local"]["items"][0]["hits"] == 1


@pytest.mark.parametrize("kind", ["no volume", "missing"])
def test_a_failed_preparation_names_the_image_but_not_the_servers_file(user, archive, kind):
    """The job is read by every logged-in user."""
    ref = archive.broken if kind == "no volume" else archive.refs[0].replace("CT.dcm", "fehlt.dcm")
    started = user.post(PREFIX + "/prepare", params={"path": ref}).json()
    job = wait_until(lambda: (job := user.get(started["status_url"]).json())["state"] in ("ready", "error") and job)
    assert (job["state"], job["progress"], job["message"]) == ("error", 100, "Fehler beim Vorbereiten des Volumens.")
    assert job["error"] == ('Keine DICOM-Datei: Die Kennung "DICM" fehlt.' if kind == "no volume"
                            else f"Volume nicht gefunden: {ref}")
    assert user.get(PREFIX + "/slice", params={"path": ref}).status_code == (500 if kind == "no volume" else 404)


def test_clearing_the_cache_for_the_reference_that_a_page_holds_removes_its_volume(user, archive):
    [row] = user.search("")
    recordings = user.get("/patient/api/details/" + quote(row["id"])).json()["aufnahmen"]
    [bound] = [recording["orig"] for recording in recordings if unbound(recording["orig"]) == archive.refs[0]]
    assert bound != archive.refs[0]
    user.get(PREFIX + "/cache/clear")
    assert user.get(PREFIX + "/slice", params={"path": bound}).status_code == 200
    assert user.get(PREFIX + "/cache/clear", params={"path": bound}).json()["result"] == \
        {"local": 1, "remote": {"orvanis": None}}
    assert user.get(PREFIX + "/cache/status").json()["local"]["count"] == 0
