"""What the teller's Python tests ask of the table's holders."""

import os
import subprocess
import time


def wait_until_no_table_is_held(teller, seconds=10):
    """A teller that has ended (or was killed) leaves its update worker a
    moment longer, until it reads the end of its socket, and that worker
    holds the table until then: a case that starts before it has gone would
    join the last case's table, and not be its last holder."""
    stat = os.path.join(os.path.dirname(teller), "terv-stat")
    deadline = time.monotonic() + seconds
    out = ""
    while time.monotonic() < deadline:
        out = subprocess.run([stat], capture_output=True, text=True, timeout=30).stdout
        if "held by processes:" not in out:
            return
        time.sleep(0.02)
    raise AssertionError("the table is still held: " + out)
