"""A Romexis archive, and stand-ins for the two servers around it.

The archive is one JSON file: persons, their images with the bytes in Base64, and image information. It is
read anew for every request, so a test changes what the stand-ins do by rewriting its "faults".

    python3 -m samples.romexis build ARCHIVE            writes a sample archive
    python3 -m samples.romexis json ARCHIVE [PORT]      the server's JSON interface
    python3 -m samples.romexis releases JAR CONTROL     a Gitea release list that offers JAR as Kestrova.jar

The servers listen on 127.0.0.1, on a free port unless one is given, and print it as their first line. Every request is appended,
as one JSON line, to the file named by the archive's (or the control file's) "log".

Faults of the JSON interface, all optional: "status" (answer every request with it), "stall" (seconds to
wait before answering), "noise" (answer JSON requests with bytes that are no JSON), "crash" (close the
connection without an answer), "empty" (a list of operations that answer an empty body), "echo_login" (the
refusal of an upload quotes the login it was sent, as some servers' error texts do), "overfull" (the number of
rows that each patient list that finds anyone holds, the archive's persons over and over, each under a number of its own, however
few were asked for).
"""

import base64
import json
import sys
import threading
import time
from datetime import date, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from . import radiographs
from .people import people


def build_archive(path, patients=6, password="tresor", credentials=("romexis", "geheim")):
    """Writes a sample archive and returns it."""
    persons, images, files, info = [], {}, {}, {}
    image_id = 500
    for number, person in enumerate(people(patients), start=1):
        person_id = 100 + number
        taken = date(2024, 1, 1) + timedelta(days=17 * number)
        persons.append({
            "personId": person_id,
            # Some archives keep the card number as a number, some have none and show their own id.
            "externalId": int(person.card_id) if person.card_id and number % 3 == 0 else (person.card_id or ""),
            "displayId": f"R-{person_id}",
            "lastName": person.last_name,
            "firstName": person.first_name,
            "dateOfBirth": int(person.birthday.strftime("%Y%m%d")) if person.birthday else None,
            "updatedDate": taken.strftime("%Y%m%d"),
            "imageCount": 2,
        })
        images[str(person_id)] = []
        for index in range(2):
            image_id += 1
            pixels = radiographs.intraoral(tooth=36 + index, seed=image_id, size=(160, 120))
            images[str(person_id)].append({
                "imageId": image_id, "imageType": 4, "imageSubType": 142 + index,
                "imageDate": int(taken.strftime("%Y%m%d")), "imageTime": 93015123 + index * 10000000,
                "imageFormat": "png", "teeth": [36 + index],
            })
            files[str(image_id)] = {
                "mime": "image/png", "format": "png",
                "data": base64.b64encode(radiographs.encode(pixels, "PNG")).decode(),
                "thumbnail": base64.b64encode(radiographs.preview(pixels, 64)).decode(), "thumbnail_mime": "image/jpeg",
            }
            info[str(image_id)] = {"imageFormat": "png", "bitDepth": 8, "pixelSize": "0.1", "width": 160,
                                   "height": 120, "imageDate": taken.strftime("%Y%m%d"), "imageTime": "093015123"}
    archive = {"persons": persons, "images": images, "files": files, "info": info, "password": password,
               "credentials": list(credentials), "faults": {}}
    Path(path).write_text(json.dumps(archive, ensure_ascii=False), "utf-8")
    return archive


def read_archive(path):
    return json.loads(Path(path).read_text("utf-8"))


def append_log(path, entry):
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")


def search(archive, query):
    query = query.lower()
    return [p for p in archive["persons"]
            if any(query in str(p.get(field, "")).lower() for field in ("lastName", "firstName", "externalId"))]


def person(archive, person_id):
    return next((p for p in archive["persons"] if str(p["personId"]) == str(person_id)), None)


def image_file(archive, image_id):
    return archive["files"].get(str(image_id))


def image_info(archive, image_id):
    known = archive["info"].get(str(image_id))
    if known is None:
        return {}
    attributes = {"140": {"intValue": known["width"]}, "141": {"intValue": known["height"]}}
    return {"imageInfo": known, "imageAttribs": attributes, "imageParams": {"exposure": 7}}


class _Handler(BaseHTTPRequestHandler):
    """Keeps connections open, logs nothing, and answers whole bodies."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def _answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _JsonInterface(_Handler):
    def do_GET(self):
        self._serve(b"")

    def do_POST(self):
        self._serve(self.rfile.read(int(self.headers.get("Content-Length") or 0)))

    def _serve(self, body):
        archive = read_archive(self.server.archive_path)
        faults = archive.get("faults", {})
        query = parse_qsl(urlsplit(self.path).query, keep_blank_values=True)
        append_log(archive.get("log"), {"method": self.command, "path": urlsplit(self.path).path, "query": query,
                                        "authorization": self.headers.get("Authorization"),
                                        "content_type": self.headers.get("Content-Type"),
                                        "body": body.decode("latin-1")})
        if faults.get("stall"):
            time.sleep(faults["stall"])
        if faults.get("crash"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if faults.get("status"):
            return self._answer(faults["status"], b"kaputt", "text/plain")
        if urlsplit(self.path).path != archive.get("path", "/json"):
            return self._answer(404, b"Not Found", "text/plain")
        user, password = archive.get("credentials") or ("", "")
        expected = "Basic " + base64.b64encode(f"{user}:{password}".encode("latin-1")).decode()
        if user and self.headers.get("Authorization") != expected:
            return self._answer(401, b"Unauthorized", "text/plain")
        operation, value = query[0] if query else ("", "")
        if operation in faults.get("empty", []):
            return self._answer(200, b"", "application/octet-stream")
        handler = getattr(self, "_op_" + operation, None)
        if handler is None:
            return self._answer(400, b"unknown operation", "text/plain")
        handler(archive, value, dict(query), body, faults)

    def _json(self, value, faults):
        if faults.get("noise"):
            return self._answer(200, b"\x89<html>no json", "application/json")
        if faults.get("echo_login"):
            # Like a server that quotes the request it could not serve, its login included.
            echoed = f"Anfrage mit {self.headers.get('Authorization')} abgelehnt"
            if isinstance(value, list):
                value = [{**row, "lastName": echoed} for row in value]
            else:
                value = {key: {**part, "comment": echoed} if isinstance(part, dict) else part
                         for key, part in value.items()}
        self._answer(200, json.dumps(value).encode(), "application/json;charset=UTF-8")

    def _op_test(self, archive, value, query, body, faults):
        self._answer(200, b"Server is up and running\n", "text/plain")

    def _patients(self, persons, faults):
        rows = faults.get("overfull")
        if not rows or not persons:
            return self._json(persons, faults)
        # Made once for each number of rows: building some 30 MB of JSON takes longer than the program reads it.
        key = (rows, tuple(person["personId"] for person in persons))
        cached = getattr(self.server, "overfull", None)
        if cached is None or cached[0] != key:
            listed = [{**persons[number % len(persons)], "personId": 50000 + number, "externalId": str(50000 + number)}
                      for number in range(rows)]
            cached = self.server.overfull = (key, json.dumps(listed).encode())
        self._answer(200, cached[1], "application/json;charset=UTF-8")

    def _op_patientlist(self, archive, value, query, body, faults):
        self._patients(archive["persons"], faults)

    def _op_patientlistsearch(self, archive, value, query, body, faults):
        self._patients(search(archive, value), faults)

    def _op_patientid(self, archive, value, query, body, faults):
        found = person(archive, value)
        self._json({"person": found, "addresses": [{"city": "Musterstadt"}], "personAttributes": {"vip": False}}
                   if found else {}, faults)

    def _op_patientimages(self, archive, value, query, body, faults):
        self._json(archive["images"].get(str(value), []), faults)

    def _op_imageinfo(self, archive, value, query, body, faults):
        self._json(image_info(archive, value), faults)

    def _file(self, archive, value, thumbnail):
        found = image_file(archive, value)
        if not found:
            return self._answer(404, b"no such image", "text/plain")
        if thumbnail:
            return self._answer(200, base64.b64decode(found["thumbnail"]), found["thumbnail_mime"])
        self._answer(200, base64.b64decode(found["data"]), found["mime"])

    def _op_thumbnail(self, archive, value, query, body, faults):
        self._file(archive, value, True)

    def _op_fullimage(self, archive, value, query, body, faults):
        self._file(archive, value, False)

    def _op_patientphoto(self, archive, value, query, body, faults):
        self._file(archive, value, False)

    def _op_imagestack(self, archive, value, query, body, faults):
        self._answer(200, b"PK\x05\x06" + bytes(18), "application/zip")

    def _op_addimage(self, archive, value, query, body, faults):
        description = json.loads(value)
        base64.b64decode(body, validate=True)
        if person(archive, description["patientId"]) is None:
            message = "unknown patient"
            if faults.get("echo_login"):
                message += " for " + base64.b64decode(self.headers["Authorization"].split()[1]).decode("latin-1")
            return self._json({"returnCode": 3, "message": message}, faults)
        self._json({"returnCode": 0, "imageId": 9000 + int(time.time() * 1000) % 1000}, faults)


def _serve(server):
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def json_interface(archive_path, port=0):
    server = ThreadingHTTPServer(("127.0.0.1", port), _JsonInterface)
    server.daemon_threads = True
    server.archive_path = archive_path
    return server


class _Releases(_Handler):
    """GET /api/v1/repos/<owner>/<repo>/releases and GET /download/Kestrova.jar.

    Control file: "log", "tag" (default "0.2.1"), "status", "list" (a release list to answer instead),
    "redirect" (send the download through a redirect to this URL prefix), "truncate" (send only half the
    file, then close), "endless" (send the file's bytes over and over, with no length), "stall" (seconds before the
    download).
    """

    def do_GET(self):
        control = json.loads(Path(self.server.control_path).read_text("utf-8"))
        append_log(control.get("log"), {"path": self.path, "authorization": self.headers.get("Authorization")})
        host = f"http://127.0.0.1:{self.server.server_address[1]}"
        if control.get("status"):
            return self._answer(control["status"], b"nein", "text/plain")
        if self.path.endswith("/releases"):
            releases = control.get("list") or [
                {"id": 1, "tag_name": "0.1.0", "name": "0.1.0", "draft": False, "prerelease": False,
                 "assets": [{"name": "Kestrova.jar", "browser_download_url": host + "/download/old.jar"}]},
                {"id": 2, "tag_name": control.get("tag", "0.2.1"), "name": "Kestrova", "draft": False,
                 "prerelease": False,
                 "assets": [{"name": "Kestrova.jar", "browser_download_url": host + "/download/Kestrova.jar"}]},
            ]
            return self._answer(200, json.dumps(releases).encode(), "application/json")
        if self.path.startswith("/download/"):
            if control.get("redirect") and not self.path.startswith("/download/moved/"):
                self.send_response(302)
                self.send_header("Location", control["redirect"] + "/download/moved/Kestrova.jar")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if control.get("stall"):
                time.sleep(control["stall"])
            content = Path(self.server.jar_path).read_bytes()
            if control.get("endless"):
                self.send_response(200)
                self.end_headers()
                self.close_connection = True
                try:
                    while True:
                        self.wfile.write(content)
                except OSError:
                    return
            if control.get("truncate"):
                self.send_response(200)
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content[: len(content) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            return self._answer(200, content, "application/java-archive")
        self._answer(404, b"", "text/plain")



def release_server(jar_path, control_path):
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Releases)
    server.daemon_threads = True
    server.jar_path = jar_path
    server.control_path = control_path
    return server


def serve_in_thread(server):
    """For tests in Python: serves until the server is shut down, and returns its base URL."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


if __name__ == "__main__":
    command, *arguments = sys.argv[1:] or [""]
    if command == "build" and len(arguments) == 1:
        build_archive(arguments[0])
    elif command == "json" and len(arguments) in (1, 2):
        _serve(json_interface(arguments[0], int(arguments[1]) if len(arguments) == 2 else 0))
    elif command == "releases" and len(arguments) == 2:
        _serve(release_server(*arguments))
    else:
        sys.exit(__doc__)
