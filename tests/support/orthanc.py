"""A real Orthanc, the open PACS that many practices receive images with, run privately for one test module."""

import json
import signal
import subprocess

import requests

from .program import free_port, wait_until


class Orthanc:
    """Serves its REST API to local clients only, keeps its files in `folder`, and speaks no DICOM network protocol."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.session = requests.Session()
        self.session.trust_env = False
        config = {
            "Name": "Praxisarchiv",
            "StorageDirectory": str(folder / "storage"),
            "IndexDirectory": str(folder / "index"),
            "HttpPort": self.port,
            "RemoteAccessAllowed": False,
            "AuthenticationEnabled": False,
            "DicomServerEnabled": False,
            "WebDavEnabled": False,
            "OrthancExplorerEnabled": False,
            "MetricsEnabled": False,
            "Plugins": [],
            "LuaScripts": [],
            "SaveJobs": False,
        }
        (folder / "orthanc.json").write_text(json.dumps(config))

    def __enter__(self):
        with open(self.folder / "orthanc.log", "ab") as log:
            self.process = subprocess.Popen(["Orthanc", str(self.folder / "orthanc.json")], cwd=self.folder,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_until(lambda: self.process.poll() is not None or self._answers(), "Orthanc to answer")
        assert self.process.poll() is None, (self.folder / "orthanc.log").read_text()
        return self

    def __exit__(self, *_):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(60)
        finally:
            self.process.kill()

    def _answers(self):
        try:
            return self.session.get(self.url + "/system", timeout=5).ok
        except requests.ConnectionError:
            return False

    def get(self, path):
        answer = self.session.get(self.url + path, timeout=60)
        answer.raise_for_status()
        return answer.json()

    def store(self, dicom_bytes):
        """Uploads a file as a modality would, and returns Orthanc's answer: its status and its JSON or text."""
        answer = self.session.post(self.url + "/instances", data=dicom_bytes, timeout=60)
        return answer.status_code, answer.json() if answer.headers.get("Content-Type", "").startswith(
            "application/json") else answer.text
