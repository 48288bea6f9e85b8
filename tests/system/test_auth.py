"""Logging in and out, the password reset by mail, and the change of one's own password."""

import datetime
import json
import re
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests.adapters

from samples.people import Person
from tests.support.archives import orvanis_archive
from tests.support.mail import Mailbox, mail_settings, parse
from tests.support.program import ADMIN_PASSWORD, wait_until


def mailed_link(envelope):
    html = parse(envelope).get_body(("html",)).get_content()
    return re.search(r'href="([^"]+)"', html).group(1)


def reset_link(envelope):
    """The mailed link as a path of the program, which it names by the machine's name."""
    return re.sub(r"^https?://[^/]+", "", mailed_link(envelope))


@pytest.fixture
def mailbox():
    with Mailbox() as box:
        yield box


@pytest.fixture
def program(make_program, mailbox):
    program = make_program(MAIL=mail_settings(mailbox))
    program.add_user("anna", display_name=None, email="anna@example.org")
    return program


def request_reset(program, mailbox, address="anna@example.org", **headers):
    count = len(mailbox.messages)
    answer = program.client().post("/forgot-password", data={"email": address}, headers=headers)
    assert answer.headers["Location"] == "/login"
    return wait_until(lambda: mailbox.messages[count:], "the reset mail")[0]


@pytest.mark.parametrize("username, password, lands_on", [
    ("admin", ADMIN_PASSWORD, "/patient/"),
    ("admin", "falsch", None),
    ("Admin", ADMIN_PASSWORD, None),
    ("niemand", ADMIN_PASSWORD, None),
])
def test_a_login_lands_on_the_page_asked_for_or_is_refused_alike(make_program, username, password, lands_on):
    program = make_program()
    client = program.client()
    answer = client.post("/login?next=%2Fpatient%2F", data={"username": username, "password": password})
    if lands_on:
        assert (answer.status_code, answer.headers["Location"]) == (302, lands_on)
        assert client.get("/").status_code == 200
    else:
        assert answer.status_code == 200
        assert re.findall(r"flash-error\">.*?</i>(.*?)</span>", answer.text, re.S) == ["Ungültige Anmeldedaten"]
        assert client.get("/").status_code == 302


def test_only_a_remembered_login_outlives_the_browser_session(make_program):
    program = make_program()
    for remember, survives in [("on", True), ("", False)]:
        client = program.login(remember=remember)
        later = program.client()
        later.cookies.update({name: value for name, value in client.cookies.items() if name == "remember_token"})
        assert (later.get("/").status_code == 200) == survives


def test_logout_forgets_the_patients_and_ends_the_login(make_program, tmp_path):
    archive = orvanis_archive(tmp_path / "archive", Person("Meier", "Max", datetime.date(1980, 5, 6), "K-2"))
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    client = program.login()
    client.post("/patient/api/set_active_patient", json=client.search("Meier")[0])
    assert "Meier" in client.get("/").text

    answer = client.get("/logout")
    assert answer.headers["Location"] == "/login"
    assert client.flashes("/login") == [("info", "Erfolgreich abgemeldet.")]
    assert client.get("/").headers["Location"].startswith("/login")
    client.post("/login", data={"username": "admin", "password": ADMIN_PASSWORD})
    start = client.get("/").text
    assert "Meier" not in start and "Noch keine zuletzt geöffneten Patienten" in start
    assert 'id="global-patient-badge"' not in start


def test_a_reset_link_works_once_and_a_short_password_keeps_it_usable(program, mailbox):
    envelope = request_reset(program, mailbox)
    message = parse(envelope)
    assert (message["Subject"], message["From"], envelope.rcpt_tos) == (
        "Passwort zurücksetzen", "Tavrinox 4 Web <praxis@example.org>", ["anna@example.org"])
    # A reader that shows the plain text only gets the link as well.
    text = message.get_body(("plain",)).get_content()
    assert text.splitlines()[0] == "Hallo anna,"
    assert f"Passwort zurücksetzen: {mailed_link(envelope)}" in text.splitlines()
    link = reset_link(envelope)
    assert re.fullmatch(r"/reset-password/[A-Za-z0-9_-]{64}", link)
    client = program.client()
    assert client.get(link).status_code == 200
    assert client.post(link, data={"password": "12345"}).headers["Location"] == link
    assert client.flashes("/login") == [("error", "Passwort zu kurz.")]
    assert client.post(link, data={"password": "123456"}).headers["Location"] == "/login"
    assert client.flashes("/login") == [("success", "Passwort erfolgreich geändert.")]
    program.login("anna", "123456")

    client.get(link)
    assert client.flashes("/login") == [("error", "Ungültiger Reset-Link.")]
    assert program.sql("SELECT reset_token, reset_token_created FROM user WHERE username = 'anna'") == [(None, None)]


@pytest.mark.concurrent
def test_a_reset_link_works_once_when_two_requests_race(program, mailbox):
    link = reset_link(request_reset(program, mailbox))
    clients = [program.client() for _ in range(4)]
    with ThreadPoolExecutor(len(clients)) as pool:
        list(pool.map(lambda pair: pair[1].post(link, data={"password": f"neu-{pair[0]}-passwort"}),
                      enumerate(clients)))
    outcomes = [client.flashes("/login") for client in clients]
    winners = [index for index, seen in enumerate(outcomes) if seen == [("success", "Passwort erfolgreich geändert.")]]
    assert len(winners) == 1, outcomes
    assert sorted(outcomes) == sorted([[("success", "Passwort erfolgreich geändert.")]]
                                      + [[("error", "Ungültiger Reset-Link.")]] * 3)
    program.login("anna", f"neu-{winners[0]}-passwort")


@pytest.mark.parametrize("age, valid", [(datetime.timedelta(minutes=29, seconds=50), True),
                                        (datetime.timedelta(minutes=30, seconds=1), False),
                                        (datetime.timedelta(minutes=-5), False)])
def test_a_reset_link_expires_after_thirty_minutes(program, mailbox, age, valid):
    link = reset_link(request_reset(program, mailbox))
    made = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) - age
    program.sql("UPDATE user SET reset_token_created = ? WHERE username = 'anna'", made.isoformat(" "))
    client = program.client()
    answer = client.get(link)
    if valid:
        assert answer.status_code == 200
    else:
        assert answer.headers["Location"] == "/login"
        assert client.flashes("/login") == [("error", "Der Reset-Link ist abgelaufen.")]


def test_a_new_reset_request_replaces_the_old_link(program, mailbox):
    first = reset_link(request_reset(program, mailbox))
    second = reset_link(request_reset(program, mailbox))
    client = program.client()
    client.get(first)
    assert client.flashes("/login") == [("error", "Ungültiger Reset-Link.")]
    assert client.get(second).status_code == 200


@pytest.mark.parametrize("address, found", [
    ("  anna@example.org \t", True),
    ("Anna@example.org", False),
    ("", False),
    ("niemand@example.org", False),
])
def test_a_reset_is_mailed_only_to_the_exact_address(program, mailbox, address, found):
    program.add_user("ohne-adresse", email="")
    client = program.client()
    assert client.post("/forgot-password", data={"email": address}).headers["Location"] == "/login"
    assert client.flashes("/login") == [("info", "Falls ein passender Benutzer gefunden wurde, wurde eine E-Mail versendet.")]
    if found:
        wait_until(lambda: mailbox.messages, "the reset mail")
    else:
        # The mail goes out before the request is answered, so none will come.
        assert mailbox.messages == []
        assert program.sql("SELECT COUNT(*) FROM user WHERE reset_token IS NOT NULL") == [(0,)]


def machine_name():
    """The fully qualified name of this machine, where it has one that holds a point; else its host name, as also
    where the name stands in no hosts file and no name server knows it."""
    host = socket.gethostname()
    try:
        canonical = socket.getaddrinfo(host, None, flags=socket.AI_CANONNAME)[0][3]
    except socket.gaierror:
        return host
    return canonical if "." in canonical else host


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:6666", "localhost", "boese.example:{port}",
                                  "boese.example"])
def test_the_reset_link_leads_to_the_configured_server_whatever_host_the_request_names(program, mailbox, host):
    link = mailed_link(request_reset(program, mailbox, Host=host.format(port=program.port)))
    assert re.match(r"(https?://[^/]+)/", link).group(1) == f"http://{machine_name()}:{program.port}"


@pytest.mark.parametrize("body, status, message", [
    ({}, 400, "Bitte alle Felder ausfüllen."),
    (None, 400, "Bitte alle Felder ausfüllen."),
    ({"current_password": "", "new_password": "abc"}, 400, "Bitte alle Felder ausfüllen."),
    ({"current_password": ADMIN_PASSWORD, "new_password": "abcd"}, 400,
     "Das neue Passwort muss mindestens 5 Zeichen lang sein."),
    ({"current_password": "falsch", "new_password": "abcde"}, 400, "Das aktuelle Passwort ist falsch."),
    ({"current_password": ADMIN_PASSWORD, "new_password": 12345}, 400, "Bitte alle Felder ausfüllen."),
    ([1, 2], 400, "Bitte alle Felder ausfüllen."),
    ({"current_password": ADMIN_PASSWORD, "new_password": "äöüß5"}, 200, "Passwort wurde geändert."),
])
def test_changing_ones_own_password(make_program, body, status, message):
    program = make_program()
    answer = program.login().post("/api/change_password", data=json.dumps(body),
                                  headers={"Content-Type": "application/json"})
    assert (answer.status_code, answer.json()) == (status, {"success": status == 200, "message": message})
    if status == 200:
        program.login("admin", "äöüß5")


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
def test_the_reset_link_takes_the_certificates_name_where_it_is_not_issued_for_the_machine(make_program, mailbox, tmp_path):
    certificate, key = tmp_path / "praxis.crt", tmp_path / "praxis.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=praxis",
                    "-addext", "subjectAltName=DNS:praxis.example", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    program = make_program(MAIL=mail_settings(mailbox), SSL={"ENABLED": True, "CERTFILE": str(certificate),
                                                              "KEYFILE": str(key)})
    program.add_user("anna", email="anna@example.org")
    client = program.client()
    client.verify = False
    for host in ("praxis.example", "localhost:6666"):
        client.post("/forgot-password", data={"email": "anna@example.org"}, headers={"Host": host})
    links = [mailed_link(envelope) for envelope in wait_until(lambda: mailbox.messages[1:] and mailbox.messages)]
    for link in links:
        assert link.startswith(f"https://praxis.example:{program.port}/reset-password/")


def test_an_unknown_name_takes_as_long_as_a_wrong_password(make_program):
    program = make_program()
    client = program.client()

    def refusal(username):
        started = time.perf_counter()
        assert client.post("/login", data={"username": username, "password": "falsch"}).status_code == 200
        return time.perf_counter() - started

    # Taken in turns, so that both names meet the same load, and fewer than the tries after which a name is slowed
    # down. A password check takes a tenth of a second on purpose; a name found missing, without one, took a
    # millisecond: a hundredth of it, far below the quarter asked for here.
    unknown, known = [], []
    for _ in range(4):
        unknown.append(refusal("niemand"))
        known.append(refusal("admin"))
    assert min(unknown) > min(known) / 4


class _FromAddress(requests.adapters.HTTPAdapter):
    def __init__(self, address):
        self.address = address
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, source_address=(self.address, 0), **kwargs)


def client_from(program, address):
    """A client on another machine, as the program sees it: every address of 127/8 is this one's loopback too."""
    client = program.client()
    for scheme in ("http://", "https://"):
        client.mount(scheme, _FromAddress(address))
    return client


def test_guessing_slows_down_the_guesser_alone(make_program):
    program = make_program()
    program.add_user("bea", "richtig")
    guesser = client_from(program, "127.0.0.2")

    def refused(client, username, password):
        answer = client.post("/login", data={"username": username, "password": password})
        return answer.status_code == 200 and "Ungültige Anmeldedaten" in answer.text

    for _ in range(5):
        assert refused(guesser, "admin", "falsch")
    # Now even the right password gets the usual refusal from the guesser, which tells nothing; an unknown name
    # gets the same.
    assert refused(guesser, "admin", ADMIN_PASSWORD)
    assert refused(guesser, "niemand", "falsch")
    # The account's owner, at an address that has not failed, is let in at once, and so is another name.
    assert program.login().get("/").status_code == 200
    assert client_from(program, "127.0.0.3").post(
        "/login", data={"username": "admin", "password": ADMIN_PASSWORD}).status_code == 302
    assert guesser.post("/login", data={"username": "bea", "password": "richtig"}).status_code == 302
    # Many names guessed from one address slow that address down: its refusals are held back. The right password
    # of a name that has not failed there is still let in, as everybody behind one terminal server needs.
    for index in range(14):
        assert refused(guesser, f"name{index}", "falsch")
    asked = time.monotonic()
    assert refused(guesser, "name14", "falsch")
    assert time.monotonic() - asked >= 3
    assert guesser.post("/login", data={"username": "bea", "password": "richtig"}).status_code == 302
    assert refused(guesser, "admin", ADMIN_PASSWORD)


def logged_in(program, cookies):
    client = program.client()
    client.cookies.update(cookies)
    return client.get("/").status_code == 200


def test_a_captured_login_ends_with_the_logout_of_a_remembered_one_and_with_a_password_change(make_program):
    program = make_program()
    phone = program.login(remember="on")
    captured = dict(phone.cookies)
    assert logged_in(program, captured) and logged_in(program, {"remember_token": captured["remember_token"]})
    phone.get("/logout")
    assert not logged_in(program, captured)
    assert not logged_in(program, {"remember_token": captured["remember_token"]})

    phone = program.login(remember="on")
    laptop = program.login()
    captured = dict(phone.cookies)
    changed = phone.post("/api/change_password", json={"current_password": ADMIN_PASSWORD, "new_password": "neu-123"})
    assert changed.json()["success"] is True
    # The browser that changed it stays logged in, remembered too; every other login has ended.
    assert phone.get("/").status_code == 200
    assert logged_in(program, {"remember_token": phone.cookies["remember_token"]})
    assert laptop.get("/").status_code == 302
    assert not logged_in(program, captured)
    assert not logged_in(program, {"remember_token": captured["remember_token"]})


@pytest.mark.parametrize("change", ["own", "administrator"])
def test_a_password_change_ends_the_open_reset_link(program, mailbox, change):
    link = reset_link(request_reset(program, mailbox))
    if change == "own":
        anna = program.login("anna", "geheim")
        answer = anna.post("/api/change_password", json={"current_password": "geheim", "new_password": "neu-123"})
        assert answer.json()["success"] is True
    else:
        [(anna_id,)] = program.sql("SELECT id FROM user WHERE username = 'anna'")
        program.login().post("/admin/users/save", data={"user_id": anna_id, "username": "anna", "role": "Benutzer",
                                                          "email": "anna@example.org", "password": "neu-123"})
    client = program.client()
    client.get(link)
    assert client.flashes("/login") == [("error", "Ungültiger Reset-Link.")]
    program.login("anna", "neu-123")


def test_a_failed_login_is_logged_with_name_and_address_but_no_password(make_program):
    program = make_program()
    client = program.client()
    for name in ["admin", "niemand\r\n[2026-01-01] INFO erfunden", "x" * 10_000]:
        assert "Ungültige Anmeldedaten" in client.post("/login", data={"username": name, "password": "Rate-1234"}).text
    log = program.log
    assert 'Fehlgeschlagene Anmeldung als "admin" von 127.0.0.1' in log
    assert 'Fehlgeschlagene Anmeldung als "niemand\\r\\n[2026-01-01] INFO erfunden" von 127.0.0.1' in log
    assert "Fehlgeschlagene Anmeldung als (ein Name von 10000 Bytes) von 127.0.0.1" in log
    assert "Rate-1234" not in log + program.console


def test_reset_mails_are_limited(program, mailbox):
    program.add_user("bert", email="bert@example.org")
    client = program.client()
    for address in ["anna@example.org"] * 7 + ["bert@example.org"]:
        answer = client.post("/forgot-password", data={"email": address})
        assert client.flashes("/login") == [
            ("info", "Falls ein passender Benutzer gefunden wurde, wurde eine E-Mail versendet.")], answer
    # The mail goes out before the request is answered, so no more will come.
    assert [envelope.rcpt_tos for envelope in mailbox.messages] == [["anna@example.org"]] * 5
    assert "Zu viele Anfragen zum Zurücksetzen des Passworts von 127.0.0.1" in program.log


@pytest.mark.parametrize("posted, stored", [
    ("neu ", "neu"),
    ("\u00a0neu\t", "neu"),
    ("", None),
    ("   ", None),
])
def test_user_names_are_trimmed_and_an_empty_one_is_refused(make_program, posted, stored):
    program = make_program()
    admin = program.login()
    admin.post("/admin/users/save", data={"username": posted, "password": "geheim1", "role": "Benutzer"})
    names = {name for (name,) in program.sql("SELECT username FROM user")}
    assert names == {"admin"} | ({stored} if stored else set())
    if not stored:
        assert admin.flashes("/admin/users") == [("error", "Der Benutzername fehlt.")]


def test_a_session_cookie_copied_before_the_logout_logs_nobody_in(make_program):
    program = make_program()
    client = program.login()
    copied = dict(client.cookies)
    assert logged_in(program, copied)
    client.get("/logout")
    assert not logged_in(program, copied)


def test_a_logout_ends_its_own_login_and_no_other_of_the_account(make_program):
    program = make_program()
    program.add_user("empfang")
    reception = program.login("empfang", "geheim", remember="on")
    treatment_room = program.login("empfang", "geheim")
    phone = program.login("empfang", "geheim", remember="on")
    copied = dict(phone.cookies)
    phone.get("/logout")

    assert not logged_in(program, copied)
    assert not logged_in(program, {"remember_token": copied["remember_token"]})
    assert reception.get("/").status_code == 200 and treatment_room.get("/").status_code == 200
    assert logged_in(program, {"remember_token": reception.cookies["remember_token"]})
    treatment_room.get("/logout")
    assert reception.get("/").status_code == 200


def test_an_account_keeps_a_bounded_number_of_logins_and_ends_the_least_recently_used(make_program):
    program = make_program()
    program.add_user("empfang")
    oldest, remembered = program.login("empfang", "geheim"), program.login("empfang", "geheim", remember="on")
    later = [program.login("empfang", "geheim") for _ in range(62)]
    # Coming back by its remembered login puts that login last in the line.
    assert logged_in(program, {"remember_token": remembered.cookies["remember_token"]})
    newest = program.login("empfang", "geheim")
    assert oldest.get("/").status_code == 302
    assert [client.get("/").status_code for client in (remembered, later[0], newest)] == [200] * 3
    [(stored,)] = program.sql("SELECT login_ids FROM user WHERE username = 'empfang'")
    assert len(stored.split()) == 64
    # A browser that logs in again replaces its own login and ends no other.
    newest.post("/login", data={"username": "empfang", "password": "geheim"})
    assert later[0].get("/").status_code == 200


def age_logins(program, username, seconds):
    """Makes the account's logins look as if they had last been used `seconds` earlier."""
    [(stored,)] = program.sql("SELECT login_ids FROM user WHERE username = ?", username)
    aged = []
    for entry in stored.split():
        login_id, counted_at, *mark = entry.split(".")
        aged.append(".".join([login_id, str(int(counted_at) - seconds), *mark]))
    program.sql("UPDATE user SET login_ids = ? WHERE username = ?", " ".join(aged), username)


def test_a_login_in_use_outlasts_the_idle_ones(make_program):
    program = make_program()
    program.add_user("empfang")
    in_use = program.login("empfang", "geheim")
    idle = [program.login("empfang", "geheim") for _ in range(63)]
    # A request counts as a use once a minute at most: the first one later than that moves the login last in line.
    age_logins(program, "empfang", 120)
    assert in_use.get("/").status_code == 200
    program.login("empfang", "geheim")
    assert [client.get("/").status_code for client in (in_use, idle[0], idle[1])] == [200, 302, 200]


@pytest.mark.parametrize("asked, lands_on", [
    ("/patient/galerie?x=1", "/patient/galerie?x=1"),
    ("", "/"),
    ("//andere.example/seite", "/"),
    ("/\\andere.example/seite", "/"),
    ("https://andere.example/", "/"),
    ("/patient/\r\nSet-Cookie: x=1", "/"),
])
def test_a_login_goes_on_only_to_a_page_of_its_own(make_program, asked, lands_on):
    program = make_program()
    answer = program.client().post("/login", params={"next": asked},
                                   data={"username": "admin", "password": ADMIN_PASSWORD})
    assert (answer.status_code, answer.headers["Location"]) == (302, lands_on)
