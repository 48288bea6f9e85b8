"""Mail goes out through a real SMTP server on loopback, encrypted and logged in as configured."""

import ssl

import pytest

from tests.support.mail import Mailbox, mail_settings, parse
from tests.support.program import wait_until


def tls_context(certificates):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificates / "server.crt", certificates / "server.key")
    return context


def send_reset_mail(program):
    program.add_user("anna", email="anna@example.org")
    program.client().post("/forgot-password", data={"email": "anna@example.org"})


# The server's certificate comes from an authority that this machine does not trust.
@pytest.mark.parametrize("server, settings, secrets, outcome", [
    ({}, {"SMTP_PORT": "{port}"}, {}, "delivered"),
    ({}, {"USERNAME": "praxis"}, {"MAIL_PASSWORD": "smtp-geheim"}, "delivered"),
    ({}, {"USERNAME": ""}, {"MAIL_PASSWORD": "smtp-geheim"}, "delivered"),
    ({}, {"USERNAME": "praxis"}, {"MAIL_PASSWORD": "falsch"}, "Reset-Mail Fehler: Login denied (535"),
    ({}, {"STARTTLS": True, "USERNAME": "praxis"}, {"MAIL_PASSWORD": "smtp-geheim"}, "Reset-Mail Fehler: STARTTLS"),
    ({"tls": "starttls"}, {"STARTTLS": True}, {}, "Reset-Mail Fehler: SSL certificate problem"),
    ({"tls": "implicit"}, {"SSL": True}, {}, "Reset-Mail Fehler: SSL certificate problem"),
    ({"tls": "implicit"}, {"SSL": True, "STARTTLS": True}, {}, "Reset-Mail Fehler: SSL certificate problem"),
    ({}, {"ENABLED": False}, {}, "Reset-Mail Fehler: Mailversand ist deaktiviert"),
], ids=["plain, port as text", "login", "no user name, no login", "wrong password", "STARTTLS not offered",
        "STARTTLS, untrusted", "implicit TLS, untrusted", "implicit TLS wins over STARTTLS", "switched off"])
def test_mail_delivery(make_program, certificates, server, settings, secrets, outcome):
    options = {}
    if server.get("tls") == "starttls":
        options = {"tls_context": tls_context(certificates), "require_starttls": True}
    if server.get("tls") == "implicit":
        options = {"ssl_context": tls_context(certificates)}
    with Mailbox(**options) as mailbox:
        mail = mail_settings(mailbox, **settings)
        mail["SMTP_PORT"] = str(mail["SMTP_PORT"]).format(port=mailbox.port)
        program = make_program(MAIL=mail, stored_secrets=secrets)
        send_reset_mail(program)
        if outcome == "delivered":
            envelope = wait_until(lambda: mailbox.messages, "the mail")[0]
            assert parse(envelope).get_body(("html",)) is not None
            assert mailbox.logins == ([("praxis", "smtp-geheim")] if settings.get("USERNAME") else [])
        else:
            wait_until(lambda: outcome in program.log, "the failure in the log")
            assert mailbox.messages == []
            assert ("praxis", "smtp-geheim") not in mailbox.logins, "no password travels in the clear"


def test_a_line_break_cannot_add_a_header(make_program):
    with Mailbox() as mailbox:
        program = make_program(MAIL=mail_settings(mailbox))
        program.add_user("anna", email="anna@example.org\r\nBcc: boese@example.org")
        program.client().post("/forgot-password", data={"email": "anna@example.org\r\nBcc: boese@example.org"})
        wait_until(lambda: "Reset-Mail Fehler: " in program.log, "the refusal in the log")
        assert "keine Zeilenumbrüche" in program.log and mailbox.messages == []


@pytest.mark.parametrize("sender_name, recipient, outcome", [
    ("", "greta@example.org", ("praxis@example.org", "greta@example.org")),
    ("Praxis Süd", "Greta Öst <greta@example.org>",
     ("Praxis Süd <praxis@example.org>", "Greta Öst <greta@example.org>")),
    ("Praxis", "grüße@example.org", "Ungültige E-Mail-Adresse: grüße@example.org"),
    ("Praxis", "greta@bäckerei.example", "Ungültige E-Mail-Adresse: greta@bäckerei.example"),
])
def test_sender_names_and_recipients_go_out_as_the_mail_standards_allow(make_shared_program, sender_name, recipient,
                                                                        outcome):
    with Mailbox() as mailbox:
        program = make_shared_program(MAIL=mail_settings(mailbox, DEFAULT_SENDER_NAME=sender_name))
        answer = program.login().post("/admin/api/mail/test", json={"email": recipient})
        if isinstance(outcome, str):
            assert (answer.status_code, answer.json()["message"]) == (500, outcome)
            assert mailbox.messages == []
            return
        assert answer.status_code == 200, answer.text
        [envelope] = mailbox.messages
        assert envelope.original_content.isascii()
        message = parse(envelope)
        assert (str(message["From"]), str(message["To"])) == outcome
