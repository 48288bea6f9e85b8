"""Searching a DBSWIN archive of 50,000 patients and reading one patient's recordings."""

import json
import subprocess
from datetime import datetime, timedelta

from samples import dbswin, radiographs
from tests.support.program import BUILD

PATIENTS = 50_000
# One patient in 500 has this name, so a search for it has about 100 hits.
RARE_NAME = "Krause"


def run(report, folder):
    archive = dbswin.DbswinArchive(folder / "archive")
    archive.sql(f"""
        SET TERM ^ ;
        EXECUTE BLOCK AS
        DECLARE i INTEGER = 1;
        BEGIN
            WHILE (i <= {PATIENTS}) DO BEGIN
                INSERT INTO patient (pnr, knr, pnname, pvname, gdate)
                VALUES (:i, :i, IIF(MOD(:i, 500) = 0, '{RARE_NAME}', 'Patient' || :i), 'Vorname' || MOD(:i, 97),
                        DATEADD(MOD(:i, 25000) DAY TO DATE '1940-01-01'));
                INSERT INTO xrayvideo (ityp, vorgnr, pnr, orgfile, aufndatum, aufnzeit, subtyp)
                VALUES (1, 'B' || :i, :i, 'B' || :i || '.XTF', DATEADD(MOD(:i, 3000) DAY TO DATE '2015-01-01'),
                        '10:00:00', 209);
                i = i + 1;
            END
        END^
        SET TERM ; ^""")
    image = radiographs.encode(radiographs.intraoral(36, 1, size=(400, 300)), "TIFF")
    (archive.practice_folder / "XrayImg" / "B7.XTF").write_bytes(image)
    taken = datetime(2024, 5, 6, 9, 30)
    for index in range(12):
        archive.add_recording("7", image, taken=taken - timedelta(days=index), subtyp=60, sekobjekte=b"14,15",
                              sidecar="1=Invert" if index % 2 else None)

    settings = archive.settings(EMBEDDED_COPY_DIR="")
    times = json.loads(subprocess.check_output([BUILD / "dbswin_timings", json.dumps(settings), RARE_NAME, "7"]))
    report.ratio(f"search with {times['hits']} hits in {PATIENTS:,} patients", times["search"], times["bare_search"],
                 "ms", "connection and SQL", at_most=1.3, plus=5)
    report.ratio(f"details with {times['recordings']} recordings", times["details"], times["bare_details"], "ms",
                 "connection and SQL", at_most=1.3, plus=5)
