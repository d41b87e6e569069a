#!/usr/bin/env python3
"""The README's passages that a manual page also holds come from the page.

The manual pages (man/NAME.SECTION.md, turned into roff by go-md2man) are the
one source of the text they share with README.md. In the README such a
passage stands between two marks:

    <!-- from man/ATM.3.md "The record" -->
    ...the body of that heading...
    <!-- end -->

The body of a heading is every line after it up to the next heading of any
level (lines in fenced code blocks are never headings), without blank lines
at either end. The heading is named by its text, without the leading #s.

    readme_from_man.py --check   exit 1 and name each passage that differs
                                 from its page, or whose heading is missing
    readme_from_man.py --write   rewrite those passages from the pages
Options: --root DIR (the source tree, default: this script's parent's parent);
--require man/PAGE.md (repeatable): fail unless the README has a passage
from that page, so that a mark removed by mistake does not go unseen.
"""
import argparse
import difflib
import pathlib
import re
import sys

BEGIN = re.compile(r'^<!-- from (man/[A-Za-z0-9_.-]+\.md) "([^"]+)" -->$')
END = "<!-- end -->"


def heading_bodies(path):
    """Maps each heading's text to the lines of its body."""
    bodies, current, fenced = {}, None, False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            current = line.lstrip("#").strip()
            bodies[current] = []
            continue
        if current is not None:
            bodies[current].append(line)
    for lines in bodies.values():
        while lines and not lines[0].strip():
            lines.pop(0)
        while lines and not lines[-1].strip():
            lines.pop()
    return bodies


def sync(root, write, required):
    """Returns the README with its passages from the pages, and the problems."""
    readme = (root / "README.md").read_text(encoding="utf-8").splitlines()
    out, problems, pages = [], [], {}
    i = 0
    while i < len(readme):
        line = readme[i]
        out.append(line)
        i += 1
        mark = BEGIN.match(line)
        if not mark:
            continue
        source, heading = mark.groups()
        end = i
        while end < len(readme) and readme[end] != END:
            if BEGIN.match(readme[end]):
                break
            end += 1
        if end == len(readme) or readme[end] != END:
            problems.append(f'README.md:{i}: "{heading}" from {source} has no {END}')
            continue
        if source not in pages:
            path = root / source
            pages[source] = heading_bodies(path) if path.is_file() else None
        if pages[source] is None:
            problems.append(f"README.md:{i}: {source} does not exist")
            body = readme[i:end]
        elif heading not in pages[source]:
            problems.append(f'README.md:{i}: {source} has no heading "{heading}"')
            body = readme[i:end]
        else:
            body = pages[source][heading]
            if body != readme[i:end]:
                diff = difflib.unified_diff(body, readme[i:end], source, "README.md", lineterm="", n=1)
                problems.append(f'README.md:{i}: "{heading}" differs from {source}'
                                + ("" if write else ":\n" + "\n".join(diff)))
        out.extend(body)
        i = end
    for source in required:
        if source not in pages:
            problems.append(f"README.md: no passage from {source}")
    return out, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--require", action="append", default=[], metavar="man/PAGE.md")
    args = parser.parse_args()
    out, problems = sync(args.root, args.write, args.require)
    if args.write:
        (args.root / "README.md").write_text("\n".join(out) + "\n", encoding="utf-8")
        problems = [p for p in problems if "differs from" not in p]
    for p in problems:
        print(p, file=sys.stderr)
    if problems and args.check:
        print("README.md: edit these passages in the manual pages, then run "
              "scripts/readme_from_man.py --write", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
