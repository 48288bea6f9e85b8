"""A stand-in for another installation of the program, which publishes its archives over HTTP(S).

It answers the calls of the remote proxy API from a few invented patients and drawn images, over
HTTP or over HTTPS under a private authority of its own, checks the API key, and can be told to
stall, fail (also while passing its health check), send nonsense, pass off a page with a script as an image, send PNG for every image format, echo the API key in its answers, its errors
and the addresses it redirects to, drop the connection, answer without end: zeros for images, JSON text in its
answers or error text in its refusals, list far more patients than it was asked for, trickle its JSON answers, or send a thumbnail
of a few kilobytes that decodes to 25 megapixels.

Usage: python3 -m samples.remote_proxy FOLDER [--port N] [--tls] [--api-key KEY]

FOLDER keeps the authority and the certificate, so that a pin stays valid from one run to the next.
"""

import argparse
import hashlib
import io
import json
import socket
import ssl
import struct
import subprocess
import threading
import time
import zlib
from datetime import datetime, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, unquote, urlsplit

import numpy as np
from PIL import Image

from . import radiographs
from .people import people

# The peer's own source key. It is the key of a local sample archive too, so a reference that is
# not re-keyed exactly once would reach the wrong archive.
PEER_KEY = "orvanis"

MODES = ("normal", "stall", "fail", "fail_but_health", "nonsense", "hostile", "leaky", "mislabelled", "die", "huge",
         "huge_json", "huge_error", "overfull", "trickle", "bomb", "crowded")

# What a peer in the mode "trickle" declares as the length of each JSON answer.
TRICKLE_LENGTH = 100_000

# What a hostile peer sends in place of an image: a page whose script would act with the viewer's session.
HOSTILE_PAGE = b"<!doctype html><script>fetch('/admin/users').then(r => r.text()).then(alert)</script>"

# The endpoints that answer with a file rather than JSON.
_FILE_PATHS = ("/api/thumbnail", "/api/image", "/api/dicom/raw", "/api/volume/slice", "/api/volume/panorama",
               "/api/volume/reformat")

_FORMATS = {"webp": ("WEBP", "image/webp"), "png": ("PNG", "image/png"), "jpg": ("JPEG", "image/jpeg"),
            "jpeg": ("JPEG", "image/jpeg")}


def bomb_png(side):
    """A PNG of side x side black grey pixels: a few kilobytes that decode to side squared bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    compressor = zlib.compressobj(9)
    row = bytes(side + 1)
    pixels = b"".join(compressor.compress(row) for _ in range(side)) + compressor.flush()
    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def _openssl(*arguments, folder):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def make_authority(folder):
    """A private authority and a certificate for localhost under it, made once; returns their paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca, key, cert, cert_key = (folder / name for name in ("ca.crt", "ca.key", "server.crt", "server.key"))
    if not cert.exists():
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=Stand-in Proxy CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", key, "-out", ca, folder=folder)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", cert_key,
                 "-out", "server.csr", folder=folder)
        (folder / "server.ext").write_text("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", ca, "-CAkey", key, "-CAcreateserial", "-days", "3650",
                 "-extfile", "server.ext", "-out", cert, folder=folder)
    return ca, cert, cert_key


class Archive:
    """The peer's patients and their recordings, with the bytes behind every reference."""

    def __init__(self, count=4):
        self.patients = []
        self.details = {}
        self.files = {}  # reference -> (pixels or None, bytes)
        today = datetime(2025, 3, 10, 10, 0)
        for number, person in enumerate(people(count)):
            patient_id = f"{PEER_KEY}:{person.card_id}"
            taken = today - timedelta(days=30 * number)
            preview_ref = f"{PEER_KEY}::P_{person.card_id}\\{number}_preview.jpg"
            original_ref = f"{PEER_KEY}::P_{person.card_id}\\{number}_original.dcm"
            pixels = radiographs.intraoral(tooth=36, seed=number, size=(320, 240))
            self.files[preview_ref] = (pixels, radiographs.preview(pixels, 200))
            self.files[original_ref] = (pixels, radiographs.dicom(pixels, person, taken))
            row = {
                "source": PEER_KEY,
                "source_id": person.card_id,
                "id": patient_id,
                "guid": person.guid,
                "nachname": person.last_name,
                "vorname": person.first_name,
                "geburtsdatum": f"{person.birthday:%d.%m.%Y}",
                "karteinummer": int(person.card_id),
                "cardid": int(person.card_id),
                "letzte_aufnahme": f"{taken:%d.%m.%Y}",
            }
            recording = {
                "source": PEER_KEY,
                "id": 100 + number,
                "datum": f"{taken:%d.%m.%Y}",
                "aufnahmezeit": f"{taken:%H:%M:%S}",
                "typ": "Einzelbild",
                "path": preview_ref,
                "orig": original_ref,
                "file_type": "dcm",
                "mime_type": "application/dicom",
                "file_ext": "dcm",
                "viewer_capabilities": {
                    "source": PEER_KEY,
                    "preview": {"available": True, "path": preview_ref, "is_raster": True},
                    "dicom": {"available": True, "path": original_ref, "transport": "original"},
                    "viewer_modes": ["preview", "dicom"],
                    "preferred_mode": "preview",
                },
            }
            self.patients.append(row)
            self.details[patient_id] = {key: value for key, value in row.items() if key != "letzte_aufnahme"}
            self.details[patient_id]["aufnahmen"] = [recording]

    def search(self, query, limit):
        words = query.lower().split()
        found = [row for row in self.patients
                 if all(any(word in str(value).lower() for value in row.values()) for word in words)]
        return found[:limit]


def _encode(pixels, file_format, quality, max_width, max_height):
    image = Image.fromarray(radiographs.to_8_bit(pixels))
    image.thumbnail((max_width, max_height))
    output = io.BytesIO()
    options = {"quality": quality} if file_format in ("JPEG", "WEBP") else {}
    image.save(output, file_format, **options)
    return output.getvalue()


class RemoteProxy:
    """The stand-in peer. `requests` lists (method, path, query, API key) of every request received."""

    def __init__(self, folder, *, api_key="stand-in-key", tls=False, port=0):
        self.api_key = api_key
        self.archive = Archive()
        self._released = threading.Event()
        self.mode = "normal"
        self.requests = []
        self.connections = 0  # accepted so far
        self.jobs = {}
        self.encoded = {}
        # What a peer in the mode "huge" sends for a thumbnail, an image or a DICOM file: zeros, typed as asked. In
        # the mode "huge_json" every JSON answer but the health check's is an object of this size, sent in chunks of
        # no declared total; in "huge_error" every answer but that is a refusal with a status of 500 and a text of
        # this size.
        self.huge_size = 64 << 20
        # How many patients a peer in the mode "overfull" lists, whatever the limit it was asked for. In the mode
        # "trickle" every JSON answer, the health check's too, declares TRICKLE_LENGTH bytes and then sends two a
        # second; a file's answer sends its headers so, and never ends them.
        self.overfull_rows = 100_000
        self._overfull = None
        # How many recordings each patient has in the mode "crowded", and how many tags the metadata of each image;
        # both answers are large and grow many times over once parsed.
        self.crowded_recordings = 150_000
        self.crowded_tags = 1_200_000
        self._crowded = {}
        # With a number n, the peer answers n requests for files and holds every later one until `release_files()`
        # or its stop, and then drops it; `files_held` is set once one is held.
        self.files_before_hold = None
        self.files_held = threading.Event()
        self._files_released = threading.Event()
        self._files_answered = 0
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self.ca_file = None
        context = None
        if tls:
            self.ca_file, cert, key = make_authority(folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
        self._server = ThreadingHTTPServer(("127.0.0.1", port), self._handler())
        self._server.daemon_threads = True
        if context:
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.url = f"{'https' if tls else 'http'}://{'localhost' if tls else '127.0.0.1'}:{self.port}"
        self._thread = None

    @property
    def mode(self):
        """One of MODES. Requests that stall wait until the mode changes or the server stops."""
        return self._mode

    @mode.setter
    def mode(self, mode):
        assert mode in MODES, mode
        self._mode = mode
        if mode == "stall":
            self._released.clear()
        else:
            self._released.set()

    @property
    def ca_pem(self):
        return self.ca_file.read_bytes()

    @property
    def ca_fingerprint(self):
        return hashlib.sha256(self.ca_pem).hexdigest().upper()

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, name="remote-proxy", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._released.set()
        self._files_released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()

    def overfull_answer(self):
        """The list of the mode "overfull": the archive's rows over and over, each patient under an id of its own."""
        if self._overfull is None or self._overfull[0] != self.overfull_rows:
            rows = []
            for number in range(self.overfull_rows):
                row = dict(self.archive.patients[number % len(self.archive.patients)])
                card = 20000 + number
                row.update(id=f"{PEER_KEY}:{card}", source_id=str(card), karteinummer=card, cardid=card,
                           nachname=f"{row['nachname']}{number}")
                rows.append(row)
            self._overfull = (self.overfull_rows, json.dumps({"patients": rows}, ensure_ascii=False).encode())
        return self._overfull[1]

    def crowded_answer(self, path):
        """What a peer in the mode "crowded" answers for a patient's details or an image's metadata."""
        wanted = (path, self.crowded_recordings, self.crowded_tags)
        if wanted not in self._crowded:
            if path.startswith("/api/patient/"):
                details = dict(self.archive.details[unquote(path[len("/api/patient/"):])])
                (recording,) = details["aufnahmen"]
                brief = {key: recording[key] for key in ("source", "datum", "typ", "path", "orig")}
                details["aufnahmen"] = [{**brief, "id": number} for number in range(self.crowded_recordings)]
            else:
                details = {"width": 320, "height": 240, "tags": [{"t": n, "v": 1} for n in range(self.crowded_tags)]}
            self._crowded = {wanted: json.dumps(details).encode()}
        return self._crowded[wanted]

    def release_files(self):
        self._files_released.set()

    def _holds_file(self, path):
        if path not in _FILE_PATHS or self.files_before_hold is None:
            return False
        with self._lock:
            self._files_answered += 1
            if self._files_answered <= self.files_before_hold:
                return False
        self.files_held.set()
        return True

    def calls(self, path_prefix=""):
        with self._lock:
            return [request for request in self.requests if request[1].startswith(path_prefix)]

    def _handler(self):
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def setup(self):
                super().setup()
                # Headers and body leave in two writes, which would otherwise wait for a delayed acknowledgement.
                self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with proxy._lock:
                    proxy.connections += 1

            def do_GET(self):
                self._serve("GET")

            def do_POST(self):
                self._serve("POST")

            def _serve(self, method):
                url = urlsplit(self.path)
                query = dict(parse_qsl(url.query, keep_blank_values=True))
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with proxy._lock:
                    proxy.requests.append((method, url.path, query, self.headers.get("X-API-Key")))
                if url.path == "/api/ca.crt" and proxy.ca_file:
                    return self._send(200, proxy.ca_pem, "application/x-pem-file")
                if proxy.mode == "stall":
                    proxy._released.wait()
                    return self._drop()
                if proxy._holds_file(url.path):
                    proxy._files_released.wait()
                    return self._drop()
                if proxy.mode == "die":
                    return self._drop()
                if proxy.mode == "fail" or (proxy.mode == "fail_but_health" and url.path != "/api/health"):
                    return self._json(500, {"error": "Simulierter Ausfall"})
                if proxy.mode == "trickle":
                    return self._trickle(headers_only=url.path in _FILE_PATHS)
                if proxy.mode == "nonsense":
                    return self._send(200, b"\x00\xffkein JSON und kein Bild", "application/json")
                if self.headers.get("X-API-Key") != proxy.api_key:
                    return self._json(401, {"error": "Ungültiger API-Key."})
                try:
                    self._route(method, url.path, query, json.loads(body) if body else None)
                except KeyError as missing:
                    self._json(404, {"error": f"nicht gefunden: {missing}"})

            def _route(self, method, path, query, body):
                archive = proxy.archive
                if proxy.mode == "hostile" and path in ("/api/thumbnail", "/api/image", "/api/dicom/raw"):
                    return self._send(200, HOSTILE_PAGE, "text/html")
                if proxy.mode == "huge" and path in ("/api/thumbnail", "/api/image", "/api/dicom/raw"):
                    return self._send_huge(200, "application/dicom" if "dicom" in path else "image/jpeg",
                                           proxy.huge_size)
                if path == "/api/health":
                    return self._json(200, {"status": "online"})
                if proxy.mode == "huge_json" and path not in _FILE_PATHS:
                    return self._send_huge(200, "application/json", proxy.huge_size, start=b'{"padding": "',
                                           end=b'"}', filler=b"x", chunked=True)
                if proxy.mode == "huge_error":
                    return self._send_huge(500, "text/plain", proxy.huge_size, filler=b"x")
                if proxy.mode == "leaky":
                    return self._leak(path, f"raw {proxy.api_key}")
                if proxy.mode == "crowded" and (path.startswith("/api/patient/") or path == "/api/metadata"):
                    return self._send(200, proxy.crowded_answer(path), "application/json")
                if path == "/api/patients" and proxy.mode == "overfull":
                    return self._send(200, proxy.overfull_answer(), "application/json")
                if path == "/api/patients":
                    return self._json(200, {"patients": archive.search(query.get("q", ""), int(query["limit"]))})
                if path.startswith("/api/patient/"):
                    return self._json(200, archive.details[unquote(path[len("/api/patient/"):])])
                if path == "/api/thumbnail" and proxy.mode == "bomb":
                    return self._send(200, bomb_png(5000), "image/png")
                if path == "/api/thumbnail":
                    pixels, _ = archive.files[query["path"]]
                    return self._send(200, radiographs.preview(pixels, 120), "image/jpeg")
                if path == "/api/image":
                    pixels, _ = archive.files[query["path"]]
                    file_format, mimetype = _FORMATS[query["format"]]
                    if proxy.mode == "mislabelled":
                        file_format = "PNG"
                    # Kept, so that a peer's time is spent on sending rather than on encoding.
                    wanted = (query["path"], file_format, query["quality"], query["max_width"], query["max_height"])
                    if wanted not in proxy.encoded:
                        proxy.encoded[wanted] = _encode(pixels, file_format, int(query["quality"]),
                                                        int(query["max_width"]), int(query["max_height"]))
                    return self._send(200, proxy.encoded[wanted], mimetype)
                if path == "/api/metadata":
                    pixels, _ = archive.files[query["path"]]
                    return self._json(200, {"width": pixels.shape[1], "height": pixels.shape[0], "path": query["path"]})
                if path == "/api/dicom/raw":
                    _, data = archive.files[query["path"]]
                    if not query["path"].endswith(".dcm"):
                        raise KeyError(query["path"])
                    return self._send(200, data, "application/dicom")
                if path == "/api/volume/slice":
                    pixels, _ = archive.files[query["path"]]
                    return self._send(200, _encode(pixels, _FORMATS[query["format"]][0], 90, 256, 256),
                                      _FORMATS[query["format"]][1])
                if path in ("/api/volume/panorama", "/api/volume/reformat") and method == "POST":
                    pixels, _ = archive.files[body["path"]]
                    return self._send(200, _encode(np.fliplr(pixels), _FORMATS[body["format"]][0], 90, 512, 256),
                                      _FORMATS[body["format"]][1])
                if path == "/api/volume/prepare" and method == "POST":
                    archive.files[body["path"]]
                    job_id = f"job-{len(proxy.jobs) + 1}"
                    proxy.jobs[job_id] = body["path"]
                    return self._json(200, {"job_id": job_id, "status": "queued", "source": PEER_KEY})
                if path.startswith("/api/volume/prepare/status/"):
                    job_id = unquote(path[len("/api/volume/prepare/status/"):])
                    return self._json(200, {"job_id": job_id, "status": "done", "path": proxy.jobs[job_id]})
                if path == "/api/volume/cache/status":
                    return self._json(200, {"entries": len(proxy.jobs), "max_memory_mb": 512})
                if path == "/api/volume/cache/clear" and method == "POST":
                    return self._json(200, {"cleared": query.get("path", "all")})
                raise KeyError(path)

            def _leak(self, path, echoed):
                if path in ("/api/patients", "/api/metadata") or path.startswith("/api/volume/prepare/status/"):
                    return self._json(200, {"error": echoed, "patients": [{"nachname": echoed}]})
                if path.startswith("/api/patient/"):
                    return self._send(200, echoed.encode(), "application/json")
                if path.startswith("/api/echo/"):
                    return self._json(500, {"error": echoed})
                self.send_response(302)
                self.send_header("Location", "/api/echo/" + echoed.replace(" ", "-"))
                self.send_header("Content-Length", "0")
                self.end_headers()

            def _json(self, status, value):
                self._send(status, json.dumps(value, ensure_ascii=False).encode(), "application/json")

            def _send(self, status, data, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _send_huge(self, status, content_type, size, *, start=b"", end=b"", filler=b"\0", chunked=False):
                """`size` bytes, `filler` between `start` and `end`, sent piece by piece and given up when the
                program has heard enough."""
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                piece = filler * (1 << 20)

                def pieces():
                    yield start
                    for offset in range(0, size - len(start) - len(end), len(piece)):
                        yield piece[:size - len(start) - len(end) - offset]
                    yield end

                try:
                    for data in filter(None, pieces()):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True

            def _trickle(self, *, headers_only):
                """Two bytes a second, of the body after headers sent at once, or of the headers themselves, until
                the program hangs up or the server stops."""
                if headers_only:
                    data = b"HTTP/1.1 200 OK\r\nX-Padding: " + b"x" * TRICKLE_LENGTH
                    start = len(b"HTTP/1.1 200 OK\r\n")
                else:
                    data = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n" % TRICKLE_LENGTH)
                    start = len(data)
                    data += b" " * TRICKLE_LENGTH
                try:
                    self.wfile.write(data[:start])
                    for offset in range(start, len(data)):
                        if proxy._stopping.wait(0.5):
                            break
                        self.wfile.write(data[offset:offset + 1])
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

            def _drop(self):
                self.close_connection = True

        return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--port", type=int, default=8500)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--api-key", default="stand-in-key")
    arguments = parser.parse_args()
    with RemoteProxy(arguments.folder, api_key=arguments.api_key, tls=arguments.tls, port=arguments.port) as proxy:
        print(f"Remote proxy at {proxy.url}, API key {proxy.api_key}", flush=True)
        if proxy.ca_file:
            print(f"Its authority: {proxy.ca_file}, SHA-256 {proxy.ca_fingerprint}", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
