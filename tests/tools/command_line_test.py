#!/usr/bin/env python3
"""terv-stat and terv-exports keep one set of manners: --help to standard
output with exit 0, --version, a bad argument named in its error with exit
2 and the usage, output that cannot be written as a failure, and no line
wider than 80 columns on a terminal (a longer one is wrapped there).

Usage: command_line_test.py PRIVATE_SHM_RUN TERV_STAT TERV_EXPORTS VERSION
(LD_LIBRARY_PATH finds the module TERV). Each terv-stat runs with a table of
its own, through PRIVATE_SHM_RUN.
"""
import os
import re
import subprocess
import sys

SHM_RUN, STAT, EXPORTS, VERSION = sys.argv[1:5]
COLUMNS = 80

# (program, arguments, exit status, standard output, standard error): the
# outputs are regular expressions searched for, or "" for nothing at all.
CASES = [
    ("terv-stat", ["--help"], 0, r"^usage: terv-stat .*\n(.*\n)*Exit status: ", ""),
    ("terv-stat", ["-h"], 0, r"^usage: terv-stat ", ""),
    ("terv-stat", ["--version"], 0, rf"^terv-stat \(TERV\) {re.escape(VERSION)}\n\Z", ""),
    ("terv-stat", ["--bogus"], 2, "", r"^terv-stat: unknown option '--bogus'\nusage: terv-stat "),
    ("terv-stat", ["-x"], 2, "", r"^terv-stat: unknown option '-x'\n"),
    ("terv-stat", ["extra"], 2, "", r"^terv-stat: unexpected argument 'extra'\nusage: "),
    ("terv-stat", ["--help", "more"], 2, "", r"^terv-stat: unexpected argument 'more'\n"),
    ("terv-stat", [], 0, r"^runtime directory .*\nfallback .*\ntable: ", ""),
    ("terv-exports", ["--help"], 0, r"^usage: terv-exports .*\n(.*\n)*  --major N ", ""),
    ("terv-exports", ["-h"], 0, r"^usage: terv-exports ", ""),
    ("terv-exports", ["--version"], 0, rf"^terv-exports \(TERV\) {re.escape(VERSION)}\n\Z", ""),
    ("terv-exports", ["--bogus", "TERV"], 2, "", r"^terv-exports: unknown option '--bogus'\nusage: "),
    ("terv-exports", [], 2, "", r"^terv-exports: no MODULE named\nusage: terv-exports "),
    ("terv-exports", ["TERV", "OTHER"], 2, "", r"^terv-exports: unexpected argument 'OTHER'\n"),
    ("terv-exports", ["--major"], 2, "", r"^terv-exports: --major needs a version number\n"),
    ("terv-exports", ["--major", "-1", "TERV"], 2, "", r"^terv-exports: --major takes .* not '-1'\n"),
    ("terv-exports", ["--major=10000", "TERV"], 2, "", r"not '10000'\n"),
    ("terv-exports", ["--major=1", "TERV"], 0, r"^ATM @1\n\Z", ""),
    ("terv-exports", ["--", "TERV"], 0, r"^ATM @1\n\Z", ""),
]


def command(program, args):
    return [SHM_RUN, STAT] + args if program == "terv-stat" else [EXPORTS] + args


def run(program, args, stdout=subprocess.PIPE):
    return subprocess.run(command(program, args), stdout=stdout, stderr=subprocess.PIPE,
                          timeout=20, text=True)


def wide_lines(text):
    return [line for line in text.splitlines() if len(line) > COLUMNS]


def check_cases():
    problems = []
    for program, args, status, out, err in CASES:
        got = run(program, args)
        name = " ".join([program] + args)
        if got.returncode != status:
            problems.append(f"{name}: exit {got.returncode}, not {status}")
        for stream, text, want in (("stdout", got.stdout, out), ("stderr", got.stderr, err)):
            if (want == "" and text != "") or (want != "" and not re.search(want, text)):
                problems.append(f"{name}: {stream} {text!r} does not match {want!r}")
        # Help, usage and errors are for people at a terminal; the report
        # keeps its lines whole in a pipe (check_terminal_width).
        report = program == "terv-stat" and not args
        for line in wide_lines(got.stderr + ("" if report else got.stdout)):
            problems.append(f"{name}: a line wider than {COLUMNS} columns: {line!r}")
    return problems


def check_unwritable_output():
    problems = []
    for program, args, status in (("terv-stat", ["--help"], 2), ("terv-stat", [], 2),
                                  ("terv-exports", ["--version"], 1), ("terv-exports", ["TERV"], 1)):
        with open("/dev/full", "w") as full:
            got = run(program, args, stdout=full)
        if got.returncode != status or "cannot write the output" not in got.stderr:
            problems.append(f"{' '.join([program] + args)} >/dev/full: exit {got.returncode}, "
                            f"said {got.stderr!r}")
    return problems


def on_terminal(program, args, stream):
    """The exit status and what the program writes to `stream` ("stdout" or
    "stderr") when that is a terminal; the other stream goes to a pipe."""
    leader, follower = os.openpty()
    try:
        where = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: follower}
        proc = subprocess.Popen(command(program, args), **where)
        os.close(follower)
        follower = -1
        chunks = []
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # EIO: the terminal's last writer has gone
                break
            if not chunk:
                break
            chunks.append(chunk)
        proc.communicate(timeout=20)
        return proc.returncode, b"".join(chunks).decode().replace("\r\n", "\n")
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


def check_terminal_width():
    """A line too wide for a terminal is wrapped there, and only there: into
    a pipe every line stays whole, word for word the same. terv-stat's report
    has one in the private namespace (the runtime directory is absent), and
    terv-exports' error for a module that is not there."""
    problems = []
    for program, args, stream in (("terv-stat", [], "stdout"),
                                  ("terv-exports", ["--major", "9999", "TERV"], "stderr")):
        name = " ".join([program] + args)
        piped = run(program, args)
        piped_text = getattr(piped, stream)
        status, shown = on_terminal(program, args, stream)
        if not wide_lines(piped_text):
            problems.append(f"{name}: no wide line to wrap in {piped_text!r}")
        if status != piped.returncode:
            problems.append(f"{name}: on a terminal exit {status}, into a pipe {piped.returncode}")
        for line in wide_lines(shown):
            problems.append(f"{name}: on a terminal, a line wider than {COLUMNS} columns: {line!r}")
        if shown.split() != piped_text.split():
            problems.append(f"{name}: on a terminal {shown!r}, into a pipe {piped_text!r}")
    return problems


def main():
    problems = check_cases() + check_unwritable_output() + check_terminal_width()
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print(f"command lines: ok ({len(CASES)} cases)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
