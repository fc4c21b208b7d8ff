#!/usr/bin/env python3
"""check-docs.py --settings against a made-up saver: each fault of a page is named, and a page
that agrees with its table passes.

  check-docs-test.py CHECK_DOCS
"""

import os
import stat
import subprocess
import sys
import tempfile

# The made-up saver's table, as the printing tool writes it.
TABLE = [
    ("demo", "file", "FILE", "", "", "where it goes"),
    ("demo", "level", "0|1", "1", "", "how much"),
    ("demo", "spool_max", "SIZE", "1G", "spool", "the spool's bound"),
]

GOOD = [
    "| `file=FILE` | where it goes |",
    "| `level=0\\|1` | how much, default 1 |",
    "| `spool_max=SIZE` | the spool's bound (1G by default) |",
]

# (what is wrong, the page's rows, what the check must say; nothing: it passes)
CASES = [
    ("nothing", GOOD, []),
    ("FIELD= stands for the user's keys", GOOD + ["| `FIELD=value` | yours |"], []),
    ("a key left out", [GOOD[0], GOOD[2]], ["takes level=, which no settings table"]),
    ("a key the saver does not take", GOOD + ["| `extra=1` | more |"],
     ["documents extra=, which the demo saver does not take"]),
    ("a default left out", [GOOD[0], "| `level=0\\|1` | how much |", GOOD[2]],
     ["the row of level= does not state its default, 1"]),
    ("a wrong default", [GOOD[0], GOOD[1], "| `spool_max=SIZE` | the bound; 2G when not given |"],
     ["does not state its default, 1G", "states the default 2G"]),
    ("a default for a key with none", ["| `file=FILE` | where, `out.log` by default |"] + GOOD[1:],
     ["states the default out.log"]),
]


def run(check, folder, rows):
    with open(os.path.join(folder, "demo-saver.md"), "w", encoding="utf-8") as page:
        page.write("# demo\n\n| setting | meaning |\n|---|---|\n" + "\n".join(rows) + "\n\nEnd.\n")
    return subprocess.run([sys.executable, check, "--settings", os.path.join(folder, "tables"),
                           folder], capture_output=True, text=True, check=False)


def main(check):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        tool = os.path.join(folder, "tables")
        with open(tool, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\ncat <<'EOF'\n" +
                         "".join("\t".join(row) + "\n" for row in TABLE) + "EOF\n")
        os.chmod(tool, stat.S_IRWXU)
        for what, rows, says in CASES:
            done = run(check, folder, rows)
            if (done.returncode != 0) != bool(says):
                failures.append(f"{what}: status {done.returncode}, {done.stderr.strip()!r}")
            for words in says:
                if words not in done.stderr:
                    failures.append(f"{what}: the check does not say {words!r}: "
                                    f"{done.stderr.strip()!r}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
