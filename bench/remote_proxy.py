"""An image from a peer through the remote proxy source, beside the same image fetched directly."""

import json
import subprocess

from samples.remote_proxy import RemoteProxy
from tests.support.program import BUILD


def run(report, folder):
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
