"""Timing, the report, a logged-in client's patient and cookies, and nginx as the reference for serving files."""

import os
import statistics
import subprocess
import time
from contextlib import contextmanager

from tests.support.program import free_port, is_listening, wait_until


def milliseconds(action, repeat=9, warm_up=1):
    """The median time of `action`."""
    times = []
    for _ in range(warm_up + repeat):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times[warm_up:])


def open_patient(client, search):
    """Makes the first patient that `search` finds the active one of the logged-in `client`, and returns its id, which
    the pages send with what they do for the patient."""
    patient = client.search(search)[0]
    assert client.post("/patient/api/set_active_patient", json=patient).json() == {"status": "success"}
    return patient["id"]


def cookie_header(client):
    """The client's cookies as a header, for the tools that send requests of their own."""
    return "; ".join(f"{name}={value}" for name, value in client.cookies.items())


def _figure(value, unit):
    return f"{value:,.0f} {unit}" if value >= 100 else f"{value:.3g} {unit}"


class Report:
    """Prints a Markdown table, one row per figure."""

    def __init__(self):
        self.area = ""
        self.met = self.missed = 0
        print("| Area | What | Ours | Reference | Ratio | Target | |\n|---|---|--:|---|--:|---|---|")

    def limit(self, what, ours, unit, *, at_most):
        """A figure with an absolute target."""
        self._row(what, _figure(ours, unit), "", "", f"≤ {_figure(at_most, unit)}", ours <= at_most)

    def ratio(self, what, ours, reference, unit, against, *, at_most=None, at_least=None, plus=0):
        """A figure whose target is a multiple of the reference, `plus` an allowance in the same unit."""
        if at_least is not None:
            target, is_met = f"≥ {at_least:g} ×", ours >= at_least * reference
        else:
            target, is_met = f"≤ {at_most:.3g} ×", ours <= at_most * reference + plus
        if plus:
            target += f" + {_figure(plus, unit)}"
        self._row(what, _figure(ours, unit), f"{_figure(reference, unit)} ({against})", f"{ours / reference:.3g}", target, is_met)

    def _row(self, what, ours, reference, ratio, target, is_met):
        self.met += is_met
        self.missed += not is_met
        print(f"| {self.area} | {what} | {ours} | {reference} | {ratio} | {target} | {'met' if is_met else 'MISSED'} |", flush=True)


@contextmanager
def nginx(folder, root, certificates=None):
    """Serves `root` with the certificates of that folder, or without TLS, and yields the base URL."""
    port = free_port()
    tls = f'ssl; ssl_certificate "{certificates}/server.crt"; ssl_certificate_key "{certificates}/server.key"' if certificates else ""
    temporary = " ".join(f"{kind}_temp_path .;" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    configuration = folder / f"nginx-{port}.conf"
    # Started by root, its workers would otherwise lose the right to read a private folder.
    user = "user root;" if os.geteuid() == 0 else ""
    configuration.write_text(f"""
        daemon off; {user} worker_processes auto; pid nginx-{port}.pid;
        events {{}}
        http {{
            access_log nginx-{port}.log; sendfile on; keepalive_requests 1000000; {temporary}
            server {{ root "{root}"; listen 127.0.0.1:{port} {tls}; }}
        }}""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", folder, "-e", "nginx-errors.log", "-c", configuration])
    try:
        wait_until(lambda: is_listening(port), "nginx")
        yield f"https://localhost:{port}" if certificates else f"http://127.0.0.1:{port}"
    finally:
        process.terminate()
        process.wait()
