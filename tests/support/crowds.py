"""Idle connections held by processes of their own, as other machines on the network would hold them."""

import subprocess
import sys

# Holds connections to a port, each silent since it was opened or, given the authority's file, idle once its TLS
# handshake is done; or, told to, once it has asked for a WebSocket, whose answer it never reads. It says "open" once
# it has them all, and lets them go when its input ends. It starts to connect at the first line of its input.
_CROWD = r"""
import resource, socket, ssl, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
port, count, ca_file, upgrade = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "upgrade"
context = ssl.create_default_context(cafile=ca_file) if ca_file else None
print("ready", flush=True)
sys.stdin.readline()
held = []
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port), timeout=60)
    connection = context.wrap_socket(connection, server_hostname="localhost") if context else connection
    if upgrade:
        connection.sendall(f"GET / HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    held.append(connection)
print("open", flush=True)
sys.stdin.read()
"""


def start_crowds(port, count, processes, ca_file="", upgrade=False):
    """`processes` processes that hold `count` connections between them. Read "open" from each before relying on
    them, and close their input to end them."""
    crowds = [subprocess.Popen([sys.executable, "-c", _CROWD, str(port), str(count // processes), str(ca_file),
                                "upgrade" if upgrade else "silent"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    # They connect only once every one has started: on a busy machine the starts alone can take longer than the
    # program lets a silent connection wait, and the first connections would be closed before the last are open.
    for crowd in crowds:
        assert crowd.stdout.readline() == "ready\n"
    for crowd in crowds:
        crowd.stdin.write("go\n")
        crowd.stdin.flush()
    return crowds
