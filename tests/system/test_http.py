"""The server as seen from a socket: what it refuses, and what may not hold it up."""

import http.client
import os
import socket
import ssl
import subprocess
import sys
from contextlib import ExitStack
from pathlib import Path

import pytest

from tests.support.crowds import start_crowds
from tests.support.program import ADMIN_PASSWORD, copy_program_folder, wait_until

CONTENT = b"content of the probe"
GET = b"GET /static/probe.txt HTTP/1.1\r\nHost: localhost\r\n"
# The login form is open to anybody and takes a small body.
POST = b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
CHUNKED = POST + b"Transfer-Encoding: chunked\r\n\r\n"
HUGE_BODY = b"Content-Length: 1500000000\r\nExpect: 100-continue\r\n\r\n"


@pytest.fixture(scope="module")
def programs(make_shared_program, tmp_path_factory):
    """A plain and a TLS server with one worker each."""
    folder = copy_program_folder(tmp_path_factory.mktemp("http") / "bin")
    started = [make_shared_program(bin_folder=folder, SERVER={"THREADS": 1}, SSL={"ENABLED": tls}) for tls in (False, True)]
    # Only now, as a start checks this folder against the build.
    (folder / "static" / "probe.txt").write_bytes(CONTENT)
    return started


@pytest.fixture
def plain(programs):
    return programs[0]


@pytest.fixture
def secure(programs):
    return programs[1]


def connect(program, first_bytes=b"", *, tls=False):
    """A socket to the program; with `tls`, one that has done its TLS handshake."""
    connection = socket.create_connection(("127.0.0.1", program.port), timeout=30)
    if tls:
        connection = ssl.create_default_context(cafile=program.ca_file).wrap_socket(connection, server_hostname="localhost")
    connection.sendall(first_bytes)
    return connection


def read_to_end(connection):
    with connection, connection.makefile("rb") as stream:
        return stream.read()


def is_serving(program):
    return program.client().get("/static/probe.txt", timeout=30).content == CONTENT


BAD_REQUESTS = {
    "no HTTP": (b"\x16\x03\x01\x02\x00\x01\r\n\r\n", 400),
    "NUL in the target": (b"GET /\0 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    "no host": (b"GET / HTTP/1.1\r\n\r\n", 400),
    "a host with a path": (b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
    "a huge target": (b"GET /" + b"a" * 1_000_000 + b" HTTP/1.1\r\n\r\n", 431),
    "a huge header": (GET + b"X: " + b"a" * 1_000_000 + b"\r\n\r\n", 431),
    "headers without end": (GET + b"X: a\r\n" * 100_000, 431),
    "two lengths": (POST + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    "a length and chunks": (POST + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    "an unknown encoding": (POST + b"Transfer-Encoding: gzip\r\n\r\n", 400),
    "a negative length": (POST + b"Content-Length: -1\r\n\r\n", 400),
    "a huge length": (POST + b"Content-Length: 999999999999999\r\n\r\n", 413),
    "a chunk without a size": (CHUNKED + b"xyz\r\n", 400),
    "a chunk longer than it says": (CHUNKED + b"1\r\nabc\r\n0\r\n\r\n", 400),
    "a huge chunk": (CHUNKED + b"ffffffffffff\r\n", 413),
    "a chunk line without end": (CHUNKED + b"1;" + b"a" * 1_000_000, 400),
}


@pytest.mark.parametrize("name", BAD_REQUESTS)
def test_a_malformed_request_is_refused_and_nothing_behind_it_is_read(plain, name):
    request, status = BAD_REQUESTS[name]
    answer = read_to_end(connect(plain, request + GET + b"\r\n"))
    assert answer.startswith(b"HTTP/1.1 %d " % status)
    assert answer.count(b"HTTP/1.1") == 1
    assert is_serving(plain)


@pytest.mark.concurrent
@pytest.mark.parametrize("server", ["plain", "secure"])
def test_pipelined_requests_are_answered_in_order_and_head_has_no_body(request, server):
    # With its head, the form spans two TLS records, more than the server reads of a head at once, and it is as
    # large as a stranger may send; each request ends a record, so that the next ones wait in the server's TLS layer
    # while it answers.
    form = b"a=" + b"x" * (16_384 - 2)
    requests = [GET.replace(b"GET", b"HEAD") + b"\r\n", POST + b"Content-Length: %d\r\n\r\n" % len(form) + form,
                GET + b"Connection: close\r\n\r\n"]
    connection = connect(request.getfixturevalue(server), tls=server == "secure")
    for piece in requests:
        connection.sendall(piece)
    _, head, post, get = read_to_end(connection).split(b"HTTP/1.1 ")
    assert head.startswith(b"200") and b"Content-Length: %d\r\n" % len(CONTENT) in head and head.endswith(b"\r\n\r\n")
    assert post.startswith(b"200") and b"Connection: keep-alive\r\n" in post
    assert get.startswith(b"200") and get.endswith(b"\r\n\r\n" + CONTENT)


def test_a_client_that_asks_first_is_told_to_send_its_body(plain):
    connection = connect(plain, POST + b"Content-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")
    assert connection.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    connection.sendall(b"abc")
    assert read_to_end(connection).startswith(b"HTTP/1.1 200")


@pytest.mark.parametrize("head, status", [
    (POST, 413),
    (POST.replace(b"/login", b"/nirgends"), 404),
    (POST.replace(b"/login", b"/static/probe.txt"), 405),
    # Its large limit is for a logged-in user with a patient: anybody else has the small default.
    (POST.replace(b"/login", b"/aufnahme/api/upload"), 413),
    (POST.replace(b"/login", b"/aufnahme/api/upload") + b"Cookie: session=forged.value\r\n", 413),
])
def test_a_body_is_judged_by_its_head_and_refused_before_it_is_sent(plain, head, status):
    answer = read_to_end(connect(plain, head + HUGE_BODY))
    assert answer.startswith(b"HTTP/1.1 %d " % status) and b"\r\nConnection: close\r\n" in answer
    assert is_serving(plain)


def test_strangers_announcing_large_bodies_take_nothing_that_a_login_needs(plain):
    # Together the bodies would pass what all bodies may hold at once, were a stranger's taken at its word. Asked
    # first, the server tells each whether to send its body.
    head = (b"POST /api/info-settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554432\r\n"
            b"Expect: 100-continue\r\n\r\n")
    with ExitStack() as crowd:
        connections = [crowd.enter_context(connect(plain, head)) for _ in range(130)]
        answers = [connection.recv(12) for connection in connections]
        for connection, answer in zip(connections, answers):
            if answer == b"HTTP/1.1 100":
                connection.sendall(b"x" * 17_000)
        login = plain.client().post("/login", data={"username": "admin", "password": ADMIN_PASSWORD}, timeout=30)
        assert login.status_code == 302
        assert set(answers) == {b"HTTP/1.1 413"}


@pytest.mark.concurrent
def test_idle_and_slow_connections_hold_no_worker(plain, secure):
    with ExitStack() as open_connections:
        for _ in range(50):
            for first_bytes in (b"", GET, GET + b"\r\n", POST + b"Content-Length: 1000000000\r\n\r\nabc"):
                open_connections.enter_context(connect(plain, first_bytes))
            open_connections.enter_context(connect(secure, b"\x16\x03\x01"))
        assert is_serving(plain) and is_serving(secure)


# Holds connections to a port, each silent since it was opened or, with "ask", idle after one answered request. It
# says "open" once it has opened them all, then for each line of input how many of them the server has closed.
CROWD = r"""
import re, socket, sys
port, count, asks = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "ask"
held = []
for _ in range(count):
    connection = socket.create_connection(("127.0.0.1", port), timeout=60)
    if asks:
        connection.sendall(b"GET /static/none HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += connection.recv(65536)
        head, _, body = answer.partition(b"\r\n\r\n")
        length = int(re.search(rb"content-length: (\d+)", head, re.I)[1])
        while len(body) < length:
            body += connection.recv(65536)
    connection.setblocking(False)
    held.append(connection)
print("open", flush=True)
for _ in sys.stdin:
    closed = 0
    for connection in held:
        try:
            closed += connection.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    print(closed, flush=True)
"""


def closed_in(crowd):
    crowd.stdin.write("\n")
    crowd.stdin.flush()
    return int(crowd.stdout.readline())


def test_a_crowd_of_idle_connections_leaves_room_for_a_login_and_for_files(make_program):
    limit = 256
    program = make_program(open_files=limit)
    crowds = {}
    try:
        # The first to be idle, but after a request; then more silent ones than the program may keep.
        for name, count in [("ask", 60), ("silent", 2 * limit)]:
            crowds[name] = subprocess.Popen([sys.executable, "-c", CROWD, str(program.port), str(count), name],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert crowds[name].stdout.readline() == "open\n"
        # Before the silent ones time out by themselves.
        client = program.client()
        answer = client.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD}, timeout=30)
        assert answer.status_code == 302
        assert client.get("/static/sw.js", timeout=30).status_code == 200
        # The reserve for files, databases and peers is kept.
        assert len(list(Path(f"/proc/{program.process.pid}/fd").iterdir())) < limit - 64
        assert "Zu viele offene Verbindungen" in program.log
        # Those that had sent nothing went first.
        wait_until(lambda: closed_in(crowds["silent"]) >= limit, "the silent connections to be closed")
        assert closed_in(crowds["ask"]) == 0
    finally:
        for crowd in crowds.values():
            crowd.stdin.close()
            crowd.wait(30)


def open_descriptors(program):
    return len(list(Path(f"/proc/{program.process.pid}/fd").iterdir()))


# Measured: a silent connection costs some 1.5 KB, one that has done its handshake some 20 KB, most of it the TLS
# session. A session made before the first bytes would add 8 KB to a silent one, and a TLS stream that an idle
# connection kept would add its two record buffers of 17 KB each and its BIO pair.
@pytest.mark.skipif(os.environ.get("TAVRINOX_PRESET", "release") != "release",
                    reason="an instrumented build's memory includes the sanitizer's own")
@pytest.mark.parametrize("handshake, most_kb", [(False, 6), (True, 32)])
def test_an_idle_tls_connection_holds_little_memory(make_program, handshake, most_kb):
    count, processes = 2000, 10
    program = make_program(SSL={"ENABLED": True})
    # Its connection stays open, so as not to leave the count of descriptors below.
    client = program.client()
    assert client.get("/static/sw.js").status_code == 200
    descriptors, rss_before = open_descriptors(program), program.status("VmRSS")
    crowds = start_crowds(program.port, count, processes, program.ca_file if handshake else "")
    try:
        assert all(crowd.stdout.readline() == "open\n" for crowd in crowds)
        # A silent one is open before the program accepts it; a handshake needs the program. On a machine too busy
        # to end the handshakes within the head timeout, the first of them are closed before they are measured.
        # The count before may have held a file or a peer's connection of the program's own background work,
        # closed since, so a few short of it is as good.
        if not handshake:
            wait_until(lambda: open_descriptors(program) >= descriptors + count - 16, "the connections to be accepted")
        assert (program.status("VmRSS") - rss_before) / count < most_kb
        assert all(session.get("/static/sw.js", timeout=30).status_code == 200 for session in (client, program.client()))
    finally:
        for crowd in crowds:
            crowd.stdin.close()
            crowd.wait(30)


def test_a_request_head_that_does_not_come_in_time_ends_the_connection(plain):
    with connect(plain) as silent, connect(plain, GET) as slow:
        for connection in (silent, slow):
            connection.settimeout(40)
            try:
                assert connection.recv(100) == b""
            except ConnectionResetError:
                pass
    assert is_serving(plain)


def test_plain_http_on_the_tls_port_gets_nothing(secure):
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        client = http.client.HTTPConnection("127.0.0.1", secure.port, timeout=30)
        client.request("GET", "/static/probe.txt")
        client.getresponse()
    assert is_serving(secure)


@pytest.mark.concurrent
@pytest.mark.parametrize("server", ["plain", "secure"])
def test_a_large_file_arrives_whole_also_after_an_abandoned_download(request, server):
    """Without TLS the kernel sends the file, with TLS the program."""
    program = request.getfixturevalue(server)
    content = os.urandom(20_000_001)
    (program.executable.parent / "static" / f"large-{server}.bin").write_bytes(content)
    client = program.client()
    client.get(f"/static/large-{server}.bin", stream=True).close()
    assert client.get(f"/static/large-{server}.bin").content == content
    part = client.get(f"/static/large-{server}.bin", headers={"Range": "bytes=1000000-1999999"})
    assert part.status_code == 206 and part.content == content[1_000_000:2_000_000]


def test_a_file_that_shrinks_while_it_is_sent_is_not_passed_off_as_whole(plain):
    file = plain.executable.parent / "static" / "shrinking.bin"
    file.touch()
    os.truncate(file, 200_000_000)
    client = http.client.HTTPConnection("127.0.0.1", plain.port, timeout=30)
    client.request("GET", "/static/shrinking.bin")
    response = client.getresponse()
    os.truncate(file, 0)
    with pytest.raises(http.client.IncompleteRead):
        response.read()
    assert is_serving(plain)


def negotiated_cipher(port, ca_file, cipher):
    """The suite that a TLS 1.2 client offering `cipher` alone gets, or None when the server refuses it."""
    context = ssl.create_default_context(cafile=ca_file)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(cipher)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as connection:
                return connection.cipher()[0]
    except ssl.SSLError:
        return None


# The suites that TLS 1.2 may use: key exchanges with forward secrecy, and authenticated encryption.
TLS12_SUITES = [
    ("AES128-SHA", False),
    ("AES256-GCM-SHA384", False),
    ("ECDHE-RSA-AES128-SHA", False),
    ("ECDHE-RSA-AES256-SHA384", False),
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
]


@pytest.mark.parametrize("cipher, offered", TLS12_SUITES)
def test_tls_1_2_offers_forward_secret_authenticated_suites_alone(secure, cipher, offered):
    assert negotiated_cipher(secure.port, secure.ca_file, cipher) == (cipher if offered else None)
