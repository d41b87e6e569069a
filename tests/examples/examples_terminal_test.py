"""terv-demo and the Python client on a real terminal (tmux): each asks for
the PIN, which is typed without echo, and prints the customer. Ctrl-C in the
middle of a PIN ends terv-demo with the terminal's settings restored.

Usage: examples_terminal_test.py TERV_DEMO CLIENT_PY MODULE_DIR
(exit 77: skipped, no tmux). ctest runs it in a private /dev/shm."""

import os
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tmux_terminal import Terminal, check, have_tmux  # noqa: E402


def main(demo, client, module_dir):
    if not have_tmux():
        print("tmux is not installed: the terminal test is skipped (scripts/install-deps.sh test)")
        return 77
    q = shlex.quote
    with tempfile.TemporaryDirectory() as work:
        before, after = os.path.join(work, "before"), os.path.join(work, "after")
        # The shell outlives the Ctrl-C (its trap is not inherited by the demo).
        command = (f"export LD_LIBRARY_PATH={q(module_dir)}; trap : INT; {q(demo)}; "
                   f"echo demo exited $?; stty -g >{q(before)}; {q(demo)}; status=$?; "
                   f"stty -g >{q(after)}; echo interrupted demo exited $status; "
                   f"{q(sys.executable)} {q(client)} 1.50 200.00; echo client exited $?; sleep 60")
        term = Terminal(work, command)
        try:
            term.wait_for("PIN (empty line to end):")
            term.type("29058")
            term.keys("Enter")
            screen = term.wait_for("Oms Tulve: checking 34.23, savings 196.44")
            check("29058" not in screen, "terv-demo showed the PIN", screen)
            term.keys("Enter")
            term.wait_for("demo exited 0")
            term.wait_for_after("demo exited 0", "PIN (empty line to end):")
            term.type("290")
            term.keys("C-c")
            screen = term.wait_for("interrupted demo exited 130")
            with open(before) as b, open(after) as a:
                check(b.read() == a.read(), "Ctrl-C left the terminal without echo", screen)
            term.wait_for("PIN:")
            term.type("29058")
            term.keys("Enter")
            screen = term.wait_for("client exited 0")
            check("Oms Tulve: checking 1.50, savings 200.00" in screen, "no customer", screen)
            check("29058" not in screen, "the Python client showed the PIN", screen)
        finally:
            term.close()
    print("examples on a terminal: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
