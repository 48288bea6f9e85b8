"""Merging the patients of several archives, asking them at once, and searching while the prefetch is busy."""

import json
import subprocess

from tests.support.program import BUILD


def run(report, folder):
    times = json.loads(subprocess.check_output([BUILD / "registry_timings", folder]))
    report.limit("merge and rank 100,000 rows", times["merge"], "ms", at_most=500)
    report.ratio("search in four archives", times["fan_out"], times["slowest_source"], "ms", "the slowest alone", at_most=1.1)
    report.ratio("search after 200 searches with prefetch", times["search_during_prefetch"], times["idle_search"], "ms", "idle", at_most=1.2)
