#!/usr/bin/env python3
"""Writes the figures of one bench.sh run into the performance notes.

Usage: bench_docs.py DOC.md REPORT.txt ANCHORS.md COMMIT LOAD_BEFORE LOAD_AFTER

Everything between the two marker lines below in DOC.md is replaced (they
are added at the end when missing, and DOC.md is created when it does not
exist); the prose around them is left as it is.
"""

import datetime
import os
import sys

BEGIN = "<!-- figures of scripts/bench.sh: generated, edits between these lines are lost -->"
END = "<!-- end of the figures of scripts/bench.sh -->"


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    doc, report, anchors, commit, load_before, load_after = argv[1:]
    with open(report) as f:
        report_text = f.read().rstrip()
    with open(anchors) as f:
        anchors_text = f.read().rstrip()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    block = "\n".join([
        BEGIN,
        "## Figures of the last benchmark run",
        "",
        f"Run on {date}, commit {commit}, {os.cpu_count()} cores; load average"
        f" {load_before} before the run and {load_after} after it (other work on the"
        " machine slows some repetitions).",
        "",
        anchors_text,
        "",
        "The whole report:",
        "",
        "```",
        report_text,
        "```",
        END,
    ])
    text = ""
    if os.path.exists(doc):
        with open(doc) as f:
            text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + block + tail
    else:
        if not text:
            text = "# Performance\n\n"
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    os.makedirs(os.path.dirname(doc) or ".", exist_ok=True)
    with open(doc, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
