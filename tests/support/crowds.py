"""Idle connections held by processes of their own, as other machines on the network would hold them."""

import subprocess
import sys

# Holds connections to a port, each silent since it was opened or, given the authority's file, idle once its TLS
# handshake is done. It says "open" once it has them all, and lets them go when its input ends.
_CROWD = r"""
import resource, socket, ssl, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
port, count, ca_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context(cafile=ca_file) if ca_file else None
held = []
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port), timeout=60)
    held.append(context.wrap_socket(connection, server_hostname="localhost") if context else connection)
print("open", flush=True)
sys.stdin.read()
"""


def start_crowds(port, count, processes, ca_file=""):
    """`processes` processes that hold `count` connections between them. Read "open" from each before relying on
    them, and close their input to end them."""
    return [subprocess.Popen([sys.executable, "-c", _CROWD, str(port), str(count // processes), str(ca_file)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(processes)]
