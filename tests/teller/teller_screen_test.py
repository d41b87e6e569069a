"""The teller's screen on a real terminal: tmux runs it in a pseudo-terminal
of 80x24, the test types with send-keys and reads the screen with
capture-pane. It logs in, reads the balances, deposits, is refused, resizes
the terminal, waits out the idle timeout, and ends the teller with Ctrl-C.
The teller runs in a comma-decimal locale, which must change nothing.
With TELLER_SCREEN_CAPTURE=FILE set, the screen after the deposit is saved there.

Usage: teller_screen_test.py TELLER MODULE_DIR   (exit 77: skipped, no tmux)
ctest runs it in a private /dev/shm (private_shm_run)."""

import os
import time
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tmux_terminal import Terminal, check, have_tmux  # noqa: E402

IDLE_TIMEOUT = 4


def make_comma_locale(work):
    """de_DE.UTF-8 (decimal comma) built into a directory of the test's own."""
    locales = os.path.join(work, "locales")
    os.mkdir(locales)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                   check=True, capture_output=True)
    return locales


def main(teller, module_dir):
    if not have_tmux():
        print("tmux is not installed: the terminal test is skipped (scripts/install-deps.sh test)")
        return 77
    with tempfile.TemporaryDirectory() as work:
        locales = make_comma_locale(work)
        before, after = os.path.join(work, "before"), os.path.join(work, "after")
        q = shlex.quote
        command = (f"stty -g >{q(before)}; "
                   f"LOCPATH={q(locales)} LC_ALL=de_DE.UTF-8 LD_LIBRARY_PATH={q(module_dir)} "
                   f"{q(teller)} --idle-timeout {IDLE_TIMEOUT} --pin-delay-ms 1000; "
                   f"status=$?; stty -g >{q(after)}; echo teller exited $status; sleep 60")
        term = Terminal(work, command)
        try:
            run_session(term)
            with open(before) as b, open(after) as a:
                check(b.read() == a.read(), "the terminal's settings were not restored", "")
        finally:
            term.close()
    print("terminal: ok")
    return 0


def transact(term, choice, account, amount):
    """A menu choice, an account and an amount, typed as a customer types them."""
    term.type(choice)
    term.type(account)
    term.type(amount)
    term.keys("Enter")


def run_session(term):
    term.wait_for("Please enter your PIN.")
    term.type("29058")
    screen = term.wait_for("PIN: *****")
    check("29058" not in screen, "the PIN was shown", screen)
    term.keys("Enter")
    screen = term.wait_for("Customer: Oms Tulve")
    for line in ["Checking         34.23", "Savings         196.44", "2  Deposit",
                 "4  Transfer between the accounts", "5  End session"]:
        check(line in screen, f"no {line!r}", screen)
    lines = screen.splitlines()
    check(len(lines) == 24 and lines[2].startswith(" " * 10 + "+--"), "the box is not centred at 80x24", screen)

    term.type("2")
    term.wait_for("Deposit to:")
    term.type("1")
    term.wait_for("Amount (checking):")
    term.type("1.50")
    term.keys("Enter")
    screen = term.wait_for("Deposited 1.50 to checking.")
    check("Checking         35.73" in screen, "the new balance is not shown", screen)
    capture = os.environ.get("TELLER_SCREEN_CAPTURE")  # the README's screen comes from here
    if capture:
        with open(capture, "w") as f:
            f.write(screen)

    transact(term, "3", "2", "1e3")
    screen = term.wait_for("Refused:")
    check("Savings         196.44" in screen, "a mistyped amount changed the balance", screen)
    transact(term, "3", "2", "500")
    screen = term.wait_for("Refused: not enough money in savings (balance 196.44).")
    transact(term, "4", "2", "96.44")
    screen = term.wait_for("Moved 96.44 from savings to checking.")
    check("Checking        132.17" in screen and "Savings         100.00" in screen,
          "the transfer's balances are not shown", screen)

    term.resize(100, 30)
    screen = term.wait_for(" " * 20 + "|  Customer: Oms Tulve")
    check(len(screen.splitlines()) == 30, "not redrawn for 30 rows", screen)
    term.resize(40, 12)
    term.wait_for("Make the terminal at least 46x20.")
    transact(term, "3", "1", "5")  # typed on a screen that shows none of it
    time.sleep(0.5)
    term.resize(80, 24)
    screen = term.wait_for(" " * 10 + "|  Customer: Oms Tulve")
    check("Checking        132.17" in screen and "Withdrew" not in screen,
          "keys typed while the screen was too small moved money", screen)

    term.wait_for(f"Session ended after {IDLE_TIMEOUT} s without a key.", IDLE_TIMEOUT + 10)
    for pin in ["11111", "22222", "33333"]:
        term.type(pin)
        term.keys("Enter")
    screen = term.wait_for("Too many wrong PINs: next try in")
    check("3 in a row" in screen, "no word of the wait", screen)

    term.keys("C-c")
    term.wait_for("teller exited 0")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
