#!/usr/bin/python3
"""A stand-in for the bridge program, with its command line and its line protocol.

It is started the way the program starts a Java runtime:

    kestrova_bridge.py -jar FILE --host H --port P --keyvault ARCHIVE --password PW --secret-file S

and reads the archive of samples/romexis.py from the file given as key vault, anew for every request. The
password must equal the archive's "password". Every start and request is appended to the archive's "log".

Faults, all optional, in the archive's "faults":
    "greeting"  "fail", "traced" (fails with a stack trace and no error text), "stall" (never greets),
                "noise" (greets after lines that are no JSON object), "crash" (ends before greeting), or a
                number of seconds to wait before greeting
    "stall"     {command: seconds} to wait before answering
    "crash"     [commands] that end the process instead of answering
    "noise"     [commands] whose answer follows lines that are no JSON object
    "stray"     [commands] whose answer is followed at once by a second JSON object
    "partial"   [commands] whose answer is followed at once by the first half of a second JSON object,
                whose second half comes before the answer to the next request
    "error"     {command: text} to refuse with
    "echo"      [commands] refused with a stack trace that quotes the command line, which is first written on
                the standard output too, as some bridges do
    "impostor"  true: the answer to "patient" is about the person with the next id
    "dead"      true: the health answer says that the bridge is not alive
    "large"     a number of bytes that every original has
    "oversized" {command: bytes}: the size of every file that "thumbnail" or "imagebytes" sends, as "large"
    "garbled"   [commands] whose file is no Base64
    "slashes"   true: "/" is written as "\\/", as some JSON writers of Java do
    "codepage"  the encoding of the standard output, such as "cp1252", which a Java runtime on Windows uses
                unless it is told to write UTF-8
"""

import base64
import json
import os
import sys
import time
from pathlib import Path


def options(argv):
    named = dict(zip(argv[1::2], argv[2::2])) if argv and argv[0] != "-jar" else dict(zip(argv[::2], argv[1::2]))
    return {key.lstrip("-"): value for key, value in named.items()}


ARGS = options(sys.argv[1:])
ARCHIVE_PATH = Path(ARGS["keyvault"])


def archive():
    return json.loads(ARCHIVE_PATH.read_text("utf-8"))


def log(entry):
    path = archive().get("log")
    if path:
        with open(path, "a", encoding="utf-8") as file:
            file.write(json.dumps(entry, ensure_ascii=False) + "\n")


def send(*lines, unfinished=""):
    sys.stdout.write("".join(line + "\n" for line in lines) + unfinished)
    sys.stdout.flush()


def reply(data=None, ok=True, error=None):
    message = {"ok": ok}
    if ok:
        message["data"] = data
    else:
        message["error"] = error
    return json.dumps(message, ensure_ascii=False)


NOISE = ["Exception in thread \"RMI TCP Connection(2)\" java.rmi.ConnectException", "[1, 2, 3]", "    ",
         "\"nur ein Text\"", "{\"ok\": tru"]


def find_person(data, person_id):
    return next((p for p in data["persons"] if str(p["personId"]) == person_id), None)


def answer(command, args, data):
    if command == "health":
        return {"alive": not data.get("faults", {}).get("dead"), "version": "0.2.1"}
    if command == "patients":
        query = (args[0] if args else "").lower()
        return [p for p in data["persons"]
                if not query or any(query in str(p.get(f, "")).lower() for f in ("lastName", "firstName", "externalId"))]
    if command == "patient":
        return find_person(data, args[0])
    if command == "images":
        return data["images"].get(args[0], [])
    if command in ("thumbnail", "imagebytes"):
        found = data["files"].get(args[0])
        if not found:
            return None
        faults = data.get("faults", {})
        size = faults.get("oversized", {}).get(command) or (faults.get("large") if command == "imagebytes" else None)
        if command == "thumbnail":
            content = found["thumbnail"]
        else:
            content = found["data"]
        if size:
            content = base64.b64encode(bytes(range(256)) * (size // 256) + bytes(size % 256)).decode()
        if command == "thumbnail":
            return {"data": content, "mime": found["thumbnail_mime"]}
        return {"data": content, "mime": found["mime"], "format": found["format"]}
    if command == "imageinfo":
        info = data["info"].get(args[0])
        if info is None:
            return None
        return {"imageInfo": info, "details": {"height": info["height"], "width": info["width"], "modality": "IO"},
                "attributes": [{"type": 140, "intValue": info["width"]}, {"type": 141, "intValue": info["height"]}]}
    raise ValueError("unbekannter Befehl " + command)


def main():
    data = archive()
    faults = data.get("faults", {})
    if faults.get("codepage"):
        sys.stdout.reconfigure(encoding=faults["codepage"], errors="replace")
    log({"event": "start", "argv": sys.argv[1:], "pid": os.getpid()})
    # A real bridge talks a lot on its standard error, the key-vault password included.
    sys.stderr.write(f"  Kestrova 0.2.1 connecting to {ARGS['host']}:{ARGS['port']} with {ARGS['keyvault']} "
                     f"and password {ARGS['password']}   \n")
    sys.stderr.flush()
    greeting = faults.get("greeting")
    if greeting == "crash":
        sys.exit(3)
    if greeting == "stall":
        time.sleep(3600)
    if isinstance(greeting, (int, float)):
        time.sleep(greeting)
    if greeting == "noise":
        send(*NOISE)
    if greeting == "fail":
        send(reply(ok=False, error="RMI-Server nicht erreichbar"))
    elif greeting == "traced":
        send(json.dumps({"ok": False, "error": "", "trace": "java.rmi.ConnectException at Kestrova.main"}))
    elif ARGS.get("password") != data.get("password"):
        send(reply(ok=False, error="KeyVault konnte nicht geöffnet werden"))
    else:
        send(reply({"ready": True}))

    rest = ""
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        command, *encoded = line.split("\t")
        args = [base64.urlsafe_b64decode(value.encode()).decode("utf-8") for value in encoded]
        log({"command": command, "args": args, "line": line})
        if command == "shutdown":
            return
        if rest:
            send(rest)
            rest = ""
        faults = archive().get("faults", {})
        if command in faults.get("crash", []):
            sys.exit(5)
        time.sleep(faults.get("stall", {}).get(command, 0))
        lines = NOISE if command in faults.get("noise", []) else []
        if command in faults.get("echo", []):
            command_line = " ".join(sys.argv)
            lines = [*lines, "Caused by: " + command_line]
            result = json.dumps({"ok": False, "error": "", "trace": "refused: java.lang.Exception at " + command_line})
        elif command in faults.get("error", {}):
            result = reply(ok=False, error=faults["error"][command])
        else:
            if command == "patient" and faults.get("impostor") and args and args[0].isdigit():
                args = [str(int(args[0]) + 1)]
            try:
                result = reply(answer(command, args, archive()))
            except Exception as error:  # noqa: BLE001 - a bridge reports every failure as a reply
                result = json.dumps({"ok": False, "error": "", "trace": repr(error)})
        if command in faults.get("garbled", []):
            result = reply({"data": "nicht*base64", "mime": "image/png"})
        if faults.get("slashes"):
            result = result.replace("/", "\\/")
        stray = [reply({"stray": command})] if command in faults.get("stray", []) else []
        unfinished = ""
        if command in faults.get("partial", []):
            unfinished = reply({"stray": command})
            unfinished, rest = unfinished[:len(unfinished) // 2], unfinished[len(unfinished) // 2:]
        send(*lines, result, *stray, unfinished=unfinished)


if __name__ == "__main__":
    main()
