"""The teller's line mode on a real terminal (tmux, 80x24) that cannot show
the screen: TERM unset, dumb, or unknown to terminfo, and --plain on one
that could. It must ask line by line, never echo the PIN, do the same
transactions (a withdrawal only once confirmed; a refused amount asked for
again), print the receipt at the end of the session, restore the
terminal's settings, and end with Ctrl-D at the PIN prompt. A transaction
that waits for another teller says so, and Ctrl-C gives it up (nothing
done) and ends the teller; with --kiosk neither Ctrl-C nor Ctrl-D ends it,
SIGTERM does. A session idle for the timeout ends, after a warning that a
line typed then keeps it from.

Usage: teller_line_test.py TELLER MODULE_DIR   (exit 77: skipped, no tmux)
ctest runs it in a private /dev/shm (private_shm_run)."""

import fcntl
import os
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from table_holders import wait_until_no_table_is_held  # noqa: E402
from tmux_terminal import Terminal, check, have_tmux  # noqa: E402

IDLE_TIMEOUT = 11  # the least with a warning ten seconds before

# (what the case is, how TERM is set, options, why the first line gives)
CASES = [
    ("TERM unset", "env -u TERM", "", "TERM is not set"),
    ("TERM=dumb", "env TERM=dumb", "", "TERM=dumb cannot move the cursor"),
    # A long name: the first line folds at a space, never mid-word.
    ("unknown TERM", "env TERM=no-such-terminal-of-a-rather-long-name", "",
     "TERM=no-such-terminal-of-a-rather-long-name is unknown to terminfo"),
    ("--plain", "env TERM=xterm", "--plain", "--plain"),
]


def history(term):
    """All the terminal has shown, wrapped lines joined again."""
    return term.run("capture-pane", "-p", "-J", "-S", "-", "-t", "t")


def wait_count(term, text, count, seconds=10.0):
    """Waits until the terminal has shown `text` `count` times in all."""
    deadline = time.monotonic() + seconds
    while True:
        shown = history(term)
        if shown.count(text) >= count:
            return shown
        if time.monotonic() > deadline:
            raise AssertionError(f"never saw {text!r} {count} times; the screen:\n{shown}")
        time.sleep(0.05)


def answer(term, text, expect, seconds=10.0):
    """Types a line and waits until `expect` is shown once more than before."""
    seen = history(term).count(expect)
    term.type(text)
    term.keys("Enter")
    return wait_count(term, expect, seen + 1, seconds)


def run_case(work, teller, module_dir, env, options, why):
    q = shlex.quote
    before, after = os.path.join(work, "before"), os.path.join(work, "after")
    command = (f"stty -g >{q(before)}; {env} LD_LIBRARY_PATH={q(module_dir)} {q(teller)} "
               f"{options}; status=$?; stty -g >{q(after)}; echo teller exited $status; sleep 60")
    term = Terminal(work, command)
    try:
        screen = term.wait_for("PIN (not shown as you type")
        check(f"TERV teller, line mode ({why})." in " ".join(screen.split()),
              "no word of the line mode", screen)
        check("+--" not in screen, "a screen was drawn", screen)
        term.type("29058")
        term.keys("Enter")
        term.wait_for("Welcome, Oms Tulve.")
        screen = history(term)
        check("29058" not in screen, "the PIN was echoed", screen)
        check("Checking 34.23    Savings 196.44" in screen, "no balances", screen)

        # Typed answers are echoed again after the PIN.
        answer(term, "2", "Account (1-2")
        answer(term, "1", "Amount to deposit to checking")
        screen = answer(term, "1.50", "Deposited 1.50 to checking.")
        check("Checking 35.73    Savings 196.44" in screen, "no new balances", screen)

        answer(term, "3", "Account (1-2")
        answer(term, "2", "Amount to withdraw from savings")
        answer(term, "1.234", "Try again.")  # refused, and asked for again
        # Refused before the question, and asked for again.
        screen = answer(term, "500", "Refused: not enough money in savings (balance 196.44).")
        check("Withdraw 500.00" not in screen, "asked to confirm what is refused", screen)
        answer(term, "", "Account (1-2")  # Enter alone: back one step
        answer(term, "2", "Amount to withdraw from savings")
        answer(term, "96.44", "Withdraw 96.44 from savings?")
        screen = answer(term, "n", "Cancelled: nothing was done.")
        answer(term, "3", "Account (1-2")
        answer(term, "2", "Amount to withdraw from savings")
        answer(term, "96.44", "Withdraw 96.44 from savings?")
        screen = answer(term, "y", "Withdrew 96.44 from savings.")
        check("Checking 35.73    Savings 100.00" in screen, "no balances after the withdrawal", screen)

        answer(term, "4", "Direction (1-2")
        answer(term, "2", "Amount to move from savings to checking")
        answer(term, "0.27", "Move 0.27 from savings to checking?")
        screen = answer(term, "y", "Moved 0.27 from savings to checking.")
        check("Checking 36.00    Savings 99.73" in screen, "no balances after the transfer", screen)

        # The screen's menu: fast cash by the same numbers, the unpayable marked.
        wait_count(term, "Fast cash from checking:  5 20  6 50  7 100  8 200\n"
                         "Not enough in checking for: 6 7 8\nChoice (1-9):", 1)
        answer(term, "5", "Withdraw 20.00 from checking?")
        screen = answer(term, "y", "Withdrew 20.00 from checking.")
        check("Checking 16.00    Savings 99.73" in screen, "no balances after fast cash", screen)
        screen = answer(term, "6", "Refused: not enough money in checking (balance 16.00).")
        check("Withdraw 50.00" not in screen, "fast cash that cannot be paid was asked", screen)

        screen = answer(term, "9", "Session ended. Thank you.")
        for line in ["Receipt for Oms Tulve:",
                     "  Deposited 1.50 to checking. Checking 35.73, savings 196.44.",
                     "  Withdrew 96.44 from savings. Checking 35.73, savings 100.00.",
                     "  Moved 0.27 from savings to checking. Checking 36.00, savings 99.73.",
                     "  Withdrew 20.00 from checking. Checking 16.00, savings 99.73."]:
            check(line in screen, f"no receipt line {line!r}", screen)
        term.wait_for_after("Session ended. Thank you.", "PIN (not shown")
        # The last holder is asked before the balances go; no goes on.
        term.keys("C-d")
        term.wait_for("You are the last holder: the balances go back to the sample values.")
        answer(term, "n", "PIN (not shown")
        term.keys("C-d")
        answer(term, "y", "teller exited 0")
        screen = history(term)
        long_lines = [line for line in screen.splitlines() if len(line) > 80]
        check(not long_lines, f"lines over 80 columns: {long_lines}", screen)
        with open(before) as b, open(after) as a:
            check(b.read() == a.read(), "the terminal's settings were not restored", "")
    finally:
        term.close()


def hold_customer_lock(name):
    """Takes the teller lock of a customer as a teller busy with it would:
    one byte of the user's lock file (teller/customer_lock.cpp), at 64 plus
    the FNV-1a hash of FIRST NUL LAST modulo 4096. The file is in /dev/shm:
    the test runs where the user has no runtime directory."""
    h = 14695981039346656037
    for byte in name.encode():
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    fd = os.open(f"/dev/shm/TERV-teller-{os.geteuid()}", os.O_RDWR | os.O_CREAT, 0o600)
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 64 + h % 4096, 1, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
    return fd


def log_in(term):
    term.wait_for("PIN (not shown as you type")
    term.type("29058")
    term.keys("Enter")
    term.wait_for("Welcome, Oms Tulve.")


def run_waiting_and_kiosk(work, teller, module_dir):
    q = shlex.quote
    pid_file = os.path.join(work, "pid")
    command = (f"sh -c 'echo $$ >{q(pid_file)}; exec env TERM=xterm LD_LIBRARY_PATH={q(module_dir)} "
               f"{q(teller)} --plain \"$@\"' teller KIOSK; echo teller exited $?; sleep 60")
    # Ctrl-C while a deposit waits for another teller busy with the customer.
    if not os.path.exists("/run/user/" + str(os.geteuid())):
        lock_fd = hold_customer_lock("Oms\0Tulve")
        term = Terminal(work, command.replace(" KIOSK", ""))
        try:
            log_in(term)
            answer(term, "2", "Account (1-2")
            answer(term, "1", "Amount to deposit to checking")
            screen = answer(term, "1", "Waiting for another teller that is busy with this customer")
            check("Ctrl-C gives up" in screen, "no word of how to give up", screen)
            term.keys("C-c")
            term.wait_for("End anyway?")  # the only holder: asked first
            answer(term, "y", "teller exited 0")
            screen = history(term)
            check("Refused: given up while another teller was busy with this customer; nothing\n"
                  "was done." in screen, "no word of what became of the deposit", screen)
        finally:
            term.close()
            os.close(lock_fd)
    # Kiosk: the customer's keys do not end it; SIGTERM does.
    kiosk_work = os.path.join(work, "kiosk")  # a tmux server of its own
    os.mkdir(kiosk_work)
    term = Terminal(kiosk_work, command.replace(" KIOSK", f" --kiosk --idle-timeout {IDLE_TIMEOUT}"))
    try:
        log_in(term)
        screen = term.screen()
        check("Ctrl-C" not in screen, "the kiosk tells how to end the teller", screen)
        term.keys("C-c")
        term.keys("C-d")
        answer(term, "1", "Checking 34.23    Savings 196.44\n")
        # Idle: a warning ten seconds before the end, and a line keeps the session.
        warning = "No input for a while: the session ends in 10 s."
        term.wait_for(warning)
        answer(term, "", "Choice (1-9)")
        check(history(term).count(warning) == 1, "warned twice", history(term))
        wait_count(term, warning, 2, IDLE_TIMEOUT)  # warned anew: the line kept the session
        term.wait_for(f"Session ended after {IDLE_TIMEOUT} s without input.", IDLE_TIMEOUT + 10)
        term.wait_for_after("without input.", "PIN (not shown")
        term.keys("C-d")
        term.keys("C-c")
        term.keys("C-\\")
        term.keys("C-z")
        answer(term, "11111", "Wrong PIN.")  # still asking: the keys ended nothing
        check("teller exited" not in term.screen(), "a key ended the kiosk", term.screen())
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        term.wait_for("teller exited 0")
    finally:
        term.close()


def main(teller, module_dir):
    if not have_tmux():
        print("tmux is not installed: the terminal test is skipped (scripts/install-deps.sh test)")
        return 77
    for name, env, options, why in CASES:
        wait_until_no_table_is_held(teller)
        with tempfile.TemporaryDirectory() as work:
            try:
                run_case(work, teller, module_dir, env, options, why)
            except AssertionError as e:
                raise AssertionError(f"{name}: {e}") from None
        print(f"line mode, {name}: ok")
    wait_until_no_table_is_held(teller)
    with tempfile.TemporaryDirectory() as work:
        run_waiting_and_kiosk(work, teller, module_dir)
    print("line mode, waiting and kiosk: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
