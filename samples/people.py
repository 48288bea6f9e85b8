"""The invented patients of the sample practice. Archives that draw on the same list share patients."""

import random
import uuid
from dataclasses import dataclass
from datetime import date, timedelta
from typing import Optional


@dataclass(frozen=True)
class Person:
    last_name: str
    first_name: str
    birthday: Optional[date] = None
    card_id: Optional[str] = None
    sex: str = "O"  # "M", "F" or "O", as in DICOM

    @property
    def guid(self):
        return str(uuid.uuid5(uuid.NAMESPACE_OID, repr(self))).upper()


_REGULARS = [
    Person("Müller", "Jürgen", date(1968, 3, 14), "1001", "M"),
    Person("Schäfer", "Käthe", date(1951, 11, 2), "1002", "F"),
    Person("Weiß", "Sören", date(1990, 7, 23), "1003", "M"),
    Person("Özdemir", "Leyla", date(1985, 1, 30), "1004", "F"),
    Person("Krüger", "Anna-Lena", date(2004, 5, 9), "1005", "F"),
    Person("Müller", "Bärbel", date(1970, 9, 18), "1006", "F"),
    Person("von Döhren", "Maximilian", date(1979, 12, 31), "1007", "M"),
    Person("Schmidt", "Thomas", date(1962, 6, 5), "1008", "M"),
    Person("Groß", "Zoë", date(2012, 2, 29), "1009", "F"),
    Person("Becker", "Günther", date(1944, 8, 21), "1010", "M"),
]

_LAST_NAMES = """
    Albrecht Bäcker Baumann Böhm Brandt Busch Dietrich Engel Fischer Förster Franke Fröhlich Fuchs
    Günther Haas Hartmann Heß Hoffmann Hübner Jäger Jung Kaiser Keller Klein Koch Köhler König Krämer
    Kühn Lange Lehmann Lorenz Meißner Meyer Möller Neumann Nowak Otto Peters Pfeiffer Richter Römer
    Sauer Schneider Schröder Schütz Seidel Stein Thiel Vogt Voß Wagner Weber Winkler Wolf Ziegler
""".split()

_FIRST_NAMES = {
    "F": """Änne Birgit Charlotte Claudia Dörte Emma Franziska Gisela Hannah Heike Ingrid Julia Katrin
            Lea Marie Monika Nele Petra Renée Sabine Sophie Ursula""".split(),
    "M": """André Andreas Björn Christian Dieter Elias Felix Götz Hans Jan Jörg Klaus Lukas Matthias
            Michael Noah Paul Rüdiger Stefan Uwe Werner Wolfgang""".split(),
}


def people(count):
    """The first `count` patients. A longer list always begins with the shorter one."""
    generator = random.Random(1895)
    result = _REGULARS[:count]
    while len(result) < count:
        sex = generator.choice("FM")
        result.append(
            Person(
                last_name=generator.choice(_LAST_NAMES),
                first_name=generator.choice(_FIRST_NAMES[sex]),
                birthday=date(1938, 1, 1) + timedelta(days=generator.randrange(75 * 365)),
                card_id=str(1001 + len(result)),
                sex=sex,
            )
        )
    return result
