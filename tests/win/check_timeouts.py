#!/usr/bin/env python3
"""Every test of a build (or every one labelled LABEL) has a time limit of
its own, at most LIMIT seconds: check_timeouts.py CTEST BUILD_DIR LIMIT
[LABEL]. Lists each test without one."""
import json
import subprocess
import sys

ctest, build, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
only = ["-L", f"^{sys.argv[4]}$"] if len(sys.argv) > 4 else []
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1", *only],
                         check=True, capture_output=True, text=True).stdout
bad = []
tests = json.loads(listing)["tests"]
for test in tests:
    limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
    if not limits or not 0 < float(limits[0]) <= limit:
        bad.append(f"{test['name']}: {limits[0] if limits else 'no'} TIMEOUT")
for line in bad:
    print("FAIL:", line)
if not tests:
    print("FAIL: no tests listed in", build)
    sys.exit(1)
if not bad:
    print(f"every test listed has a TIMEOUT of at most {limit:g} s")
sys.exit(1 if bad else 0)
