"""An image from a peer through the remote proxy source, beside the same image fetched directly, a search beside
a peer that lists far more patients than it is asked for, and one beside a peer whose patients have far more
recordings than any patient has."""

import json
import subprocess

from samples.remote_proxy import RemoteProxy
from tests.support.program import BUILD, Program, wait_until

from .measuring import milliseconds


def search_beside(peer, folder):
    """The median time of the first list page, and the memory that the first one added."""
    settings = {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url, "API_KEY": peer.api_key,
                "PATIENT_LIST_CACHE_TTL": 0}
    with Program(folder, DATA_SOURCES={"fern": settings}) as program:
        client = program.login()
        program.reset_peak()
        resident = program.status("VmRSS")
        assert 0 < len(client.search("")) <= 20
        growth = (program.status("VmHWM") - resident) / 1024
        return milliseconds(lambda: client.search("")), growth


def measure_search_beside_an_overfull_peer(report, folder):
    with RemoteProxy(folder / "lister") as peer:
        peer.mode = "overfull"
        size = len(peer.overfull_answer())
        # What the page asks the peer for, fetched by curl and read by Python's parser: what it takes to take in the
        # answer at all.
        command = ["curl", "-sS", "--noproxy", "*", "-H", f"X-API-Key: {peer.api_key}",
                   f"{peer.url}/api/patients?limit=40"]
        read = milliseconds(lambda: json.loads(subprocess.run(command, check=True, capture_output=True).stdout))
        searched, growth = search_beside(peer, folder / "program")
    what = f"a search beside a peer that sends {peer.overfull_rows:,} rows ({size >> 20} MB) for 40"
    report.ratio(what, searched, read, "ms", "curl and Python's json reading the answer", at_most=1.5)
    report.limit(f"memory added by {what}", growth, "MB", at_most=2 * (size >> 20))


def measure_search_beside_a_crowded_peer(report, folder):
    with RemoteProxy(folder / "crowded") as peer:
        peer.mode = "crowded"
        settings = {"ENABLED": True, "TYPE": "remote_proxy", "BASE_URL": peer.url, "API_KEY": peer.api_key,
                    "TIMEOUT": 60, "PATIENT_LIST_CACHE_TTL": 0, "PATIENT_DETAILS_CACHE_TTL": 0}
        with Program(folder / "crowded-program", DATA_SOURCES={"fern": settings}) as program:
            client = program.login()
            program.reset_peak()
            resident = program.status("VmRSS")
            # Each search has the details of its patients prefetched.
            searched = milliseconds(lambda: client.search(""))
            wait_until(lambda: "mehr als ein Patient haben kann" in program.log, "the details to be refused")
            growth = (program.status("VmHWM") - resident) / 1024
    what = f"a search beside a peer whose patients have {peer.crowded_recordings:,} recordings each"
    report.limit(what, searched, "ms", at_most=500)
    report.limit(f"memory added by {what}, with its prefetch", growth, "MB", at_most=256)


def run(report, folder):
    measure_search_beside_an_overfull_peer(report, folder)
    measure_search_beside_a_crowded_peer(report, folder)
    with RemoteProxy(folder / "peer") as peer:
        image_ref = peer.archive.details[peer.archive.patients[0]["id"]]["aufnahmen"][0]["orig"]

        def timings(mode):
            before = peer.connections
            command = [BUILD / "remote_proxy_timings", mode, peer.url, peer.api_key, image_ref, folder]
            return json.loads(subprocess.check_output(command))[mode], peer.connections - before

        direct, _ = timings("direct")
        proxied, connections = timings("proxied")
    report.ratio("image through the remote proxy source", proxied, direct, "ms", "from the peer directly",
                 at_most=2, plus=2)
    report.limit("connections opened for a health check and 31 images", connections, "", at_most=1)
