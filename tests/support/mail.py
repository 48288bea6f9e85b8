"""A mail server on loopback for the tests of what the program sends, and the reading of what it got."""

import email
import email.policy

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from .program import free_port


class Mailbox:
    """An SMTP server on loopback that keeps what it is given."""

    def __init__(self, **options):
        self.messages = []
        self.logins = []
        self.controller = Controller(self, hostname="127.0.0.1", port=free_port(), auth_require_tls=False,
                                     authenticator=self.authenticate, **options)
        self.port = self.controller.port

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        return "250 OK"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        self.logins.append((auth_data.login.decode(), auth_data.password.decode()))
        return AuthResult(success=auth_data.password == b"smtp-geheim", handled=False)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *_):
        self.controller.stop()


def mail_settings(mailbox, **settings):
    """The `MAIL` section of a program that sends to `mailbox`."""
    return {"ENABLED": True, "SMTP_HOST": "127.0.0.1", "SMTP_PORT": mailbox.port, "STARTTLS": False,
            "DEFAULT_SENDER": "praxis@example.org", **settings}


def parse(envelope):
    return email.message_from_bytes(envelope.original_content, policy=email.policy.default)
