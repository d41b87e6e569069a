"""The teller's screen on a real terminal: tmux runs it in a pseudo-terminal
(80x24 unless said), the test types with send-keys (or sends the bytes a
terminal sends for a key) and reads the screen with capture-pane, as a
customer reads it. The teller runs in a comma-decimal locale, which must
change nothing. One scenario a run:

  session      log in, balances, deposit, refusals, transfer, resize, idle
               timeout, wrong PINs, Ctrl-C (the terminal is restored)
  two_tellers  one teller's screen follows another's transactions unprompted
  keys         number pad, Alt-keys, unknown sequences, arrows, Esc at the menu,
               the receipt at the end
  receipt      the session's transactions after it, paged like a pager
  amounts      amounts refused with their reason, never cut or filtered
  confirm      withdrawals and transfers only on a confirming key; fast cash
  smallest     46x20: nothing cut, messages wrapped, the idle warning
  kiosk        --kiosk: no way out but SIGTERM and SIGHUP
  wait         a transaction held up by another's lock: the screen says so
  pin_held     a PIN tried only while the shared wrong-PIN state can be had
  descriptors  short of descriptors, the right PIN is never called wrong

With TELLER_SCREEN_CAPTURE=FILE set, the session's screen after the deposit
is saved there (the README's sample).

Usage: teller_screen_test.py TELLER MODULE_DIR [SCENARIO]   (exit 77: skipped, no tmux)
ctest runs each scenario in a private /dev/shm (private_shm_run)."""

import fcntl
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tmux_terminal import Terminal, check, have_tmux  # noqa: E402

IDLE_TIMEOUT = 4
PIN = "29058"  # Oms Tulve: checking 34.23, savings 196.44 in a fresh table


def make_comma_locale(work):
    """de_DE.UTF-8 (decimal comma) built into a directory of the test's own."""
    locales = os.path.join(work, "locales")
    os.mkdir(locales)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                   check=True, capture_output=True)
    return locales


class Setup:
    def __init__(self, work, teller, module_dir):
        self.work, self.teller, self.module_dir = work, teller, module_dir
        self.locales = make_comma_locale(work)
        self.terminals = []

    def teller_command(self, *args):
        q = shlex.quote
        return (f"env LOCPATH={q(self.locales)} LC_ALL=de_DE.UTF-8 LD_LIBRARY_PATH={q(self.module_dir)} "
                f"{q(self.teller)} " + " ".join(q(a) for a in args))

    def terminal(self, *args, name="tmux", columns=80, rows=24, before="", after="", limit=""):
        """A terminal running the teller with args; its pid is written to
        NAME.pid, and "teller exited STATUS" is shown when it ends. limit:
        prlimit's options to run it under."""
        pid_file = os.path.join(self.work, name + ".pid")
        under = f"prlimit {limit} " if limit else ""
        inner = f"echo $$ >{shlex.quote(pid_file)}; exec {under}{self.teller_command(*args)}"
        command = (f"{before}sh -c {shlex.quote(inner)}; status=$?; {after}"
                   f"echo teller exited $status; sleep 60")
        term = Terminal(self.work, command, name=name, columns=columns, rows=rows)
        self.terminals.append(term)
        term.pid_file = pid_file
        return term

    def close(self):
        for term in self.terminals:
            term.close()


def teller_pid(term):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(term.pid_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            time.sleep(0.05)
    raise AssertionError("the teller never started")


def log_in(term, pin=PIN):
    term.wait_for("Please enter your PIN.")
    term.type(pin)
    term.keys("Enter")
    return term.wait_for("Choose 1-9")


def balances(checking, savings):
    """The two balance rows as the screen shows them."""
    return [f"Checking  {checking:>12}", f"Savings   {savings:>12}"]


def check_balances(screen, checking, savings, why):
    for row in balances(checking, savings):
        check(row in screen, f"{why}: no {row!r}", screen)


def message_text(screen):
    """The screen's rows without the box's edges, joined: a wrapped message reads whole."""
    rows = [line.strip().strip("|").strip() for line in screen.splitlines()]
    return " ".join(row for row in rows if row)


def wait_for_message(term, text, seconds=10.0):
    """Waits until the box shows text, wrapped over rows as it may be."""
    deadline = time.monotonic() + seconds
    while True:
        screen = term.screen()
        if text in message_text(screen):
            return screen
        check(time.monotonic() < deadline, f"never saw {text!r}", screen)
        time.sleep(0.05)


def prompt_field(screen, prompt):
    """What follows the prompt on its row (the text typed so far)."""
    for line in screen.splitlines():
        if prompt in line:
            return line.split(prompt, 1)[1].rstrip().rstrip("|").strip()
    raise AssertionError(f"no prompt {prompt!r}; the screen:\n{screen}")


# --- session ------------------------------------------------------------------

def scenario_session(setup):
    before, after = os.path.join(setup.work, "before"), os.path.join(setup.work, "after")
    term = setup.terminal("--idle-timeout", str(IDLE_TIMEOUT), "--pin-delay-ms", "1000",
                          before=f"stty -g >{shlex.quote(before)}; ",
                          after=f"stty -g >{shlex.quote(after)}; ")
    screen = term.wait_for("Please enter your PIN.")
    check("Ctrl-C ends the teller." in screen, "no word of how to end the teller", screen)
    term.type(PIN)
    screen = term.wait_for("PIN: *****")
    check(PIN not in screen, "the PIN was shown", screen)
    term.keys("Enter")
    screen = term.wait_for("Customer: Oms Tulve")
    check_balances(screen, "34.23", "196.44", "after the log-in")
    # Fast cash that checking (34.23) cannot pay is marked, not offered.
    for line in ["1  Balance", "2  Deposit", "3  Withdraw", "4  Transfer", "5  Fast cash 20",
                 "6  50: not enough", "8  200: not enough", "(from checking)", "9  End session"]:
        check(line in screen, f"no {line!r}", screen)
    lines = screen.splitlines()
    check(len(lines) == 24 and lines[2].startswith(" " * 10 + "+--"), "the box is not centred at 80x24", screen)

    term.type("2")
    term.wait_for("Deposit to:")
    term.type("1")
    term.wait_for("Amount (to checking):")
    term.type("1.50")
    term.keys("Enter")
    term.wait_for("Deposit 1.50 to checking?")
    term.type("1")
    screen = term.wait_for("Deposited 1.50 to checking.")
    check_balances(screen, "35.73", "196.44", "after the deposit")
    capture = os.environ.get("TELLER_SCREEN_CAPTURE")  # the README's screen comes from here
    if capture:
        with open(capture, "w") as f:
            f.write(screen)

    term.type("3")
    term.type("2")
    term.type("500")
    term.keys("Enter")
    # Refused before any question: the balance is on the screen.
    screen = term.wait_for("Refused: not enough money in savings (balance 196.44).")
    check("Amount (from savings):" in screen and "Withdraw 500.00" not in screen,
          "a refused amount is asked to be confirmed, or not asked for again", screen)
    term.keys("Escape")  # back one step: the account
    term.wait_for("Withdraw from:")
    term.keys("Escape")
    term.wait_for("Choose 1-9")
    term.type("4")
    term.type("2")
    term.wait_for("Amount (savings to checking):")
    term.type("96.44")
    term.keys("Enter")
    term.wait_for("Move 96.44 from savings to checking?")
    term.type("1")
    screen = term.wait_for("Moved 96.44 from savings to checking.")
    check_balances(screen, "132.17", "100.00", "after the transfer")

    term.resize(100, 30)
    screen = term.wait_for(" " * 20 + "|  Customer: Oms Tulve")
    check(len(screen.splitlines()) == 30, "not redrawn for 30 rows", screen)
    term.resize(40, 12)
    screen = wait_for_message(term, "Make the terminal at least 46x20 (now 40x12).")
    check("Ctrl-C ends the teller. Keys are ignored." in message_text(screen),
          "the small screen does not say how to end or that keys are ignored", screen)
    for key in ["3", "1", "5", "Enter", "1"]:  # typed on a screen that shows none of it
        term.keys(key)
    time.sleep(0.5)
    term.resize(80, 24)
    screen = term.wait_for(" " * 10 + "|  Customer: Oms Tulve")
    check("Checking        132.17" in screen and "Withdrew" not in screen,
          "keys typed while the screen was too small moved money", screen)

    screen = term.wait_for(f"Session ended after {IDLE_TIMEOUT} s without a key.", IDLE_TIMEOUT + 10)
    check("Sample customers: see teller --help." in screen, "no word of the sample customers", screen)
    # A PIN begun, the terminal too small, more digits, back, Enter: the
    # digits typed before and while it was too small are not tried.
    term.type("290")
    term.wait_for("PIN: ***")
    term.resize(40, 12)
    term.wait_for("Make the terminal at least 46x20")
    term.type("58")
    time.sleep(0.3)
    term.resize(80, 24)
    term.wait_for("PIN:")
    term.keys("Enter")
    time.sleep(0.5)
    screen = term.screen()
    check("Wrong PIN" not in screen and "Customer:" not in screen,
          "keys typed around a too small terminal were tried as a PIN", screen)
    for pin in ["11111", "22222", "33333"]:
        term.type(pin)
        term.keys("Enter")
    screen = term.wait_for("Too many wrong PINs. Wait")
    check("3 in the last hour" in screen and "keys are ignored." in screen, "no word of the wait", screen)
    term.type("29058")  # during the wait: dropped, never a PIN
    term.keys("Enter")
    screen = term.wait_for("PIN: ", 5)
    check("PIN: *" not in screen and "Customer:" not in screen, "keys during the wait were kept", screen)

    # Ctrl-C as the last holder asks first; No keeps the teller.
    term.keys("C-c")
    screen = term.wait_for("You are the last holder: the balances")
    check("teller exited" not in screen, "the last holder ended without asking", screen)
    term.type("2")
    term.wait_for("Please enter your PIN.")
    term.keys("C-c")
    term.wait_for("End anyway?")
    term.type("1")
    screen = term.wait_for("teller exited 0")
    check("ended as the last holder: the balances" in screen, "no word of the balances lost", screen)
    with open(before) as b, open(after) as a:
        check(b.read() == a.read(), "the terminal's settings were not restored", "")


# --- two tellers ----------------------------------------------------------------

def scenario_two_tellers(setup):
    a = setup.terminal(name="a")
    b = setup.terminal(name="b")
    check_balances(log_in(a), "34.23", "196.44", "teller A")
    log_in(b)
    for key in ["3", "1", "30", "Enter"]:
        b.keys(key)
    b.wait_for("Withdraw 30.00 from checking?")
    b.type("1")
    b.wait_for("Withdrew 30.00 from checking.")
    # No key at A: its screen follows the table by itself.
    screen = a.wait_for(balances("4.23", "196.44")[0])
    # A withdrawal beyond it is refused with the balance the screen shows.
    for key in ["3", "1"]:
        a.type(key)
    screen = a.wait_for("Amount (from checking):")
    check_balances(screen, "4.23", "196.44", "teller A going into a withdrawal")
    a.type("20")
    a.keys("Enter")
    screen = a.wait_for("Refused: not enough money in checking (balance 4.23).")
    check("Withdraw 20.00 from checking?" not in screen, "asked to confirm what is refused", screen)
    check_balances(screen, "4.23", "196.44", "the refusal's screen")
    # B pays it back: A's refusal, which quotes the old balance, goes.
    for key in ["2", "1", "30", "Enter"]:
        b.keys(key)
    b.wait_for("Deposit 30.00 to checking?")
    b.type("1")
    b.wait_for("Deposited 30.00 to checking.")
    screen = a.wait_for(balances("34.23", "196.44")[0])
    screen = wait_for_message(a, "The balances have just been changed by another teller or program.")
    check("balance 4.23" not in screen, "a refusal contradicts the balances above it", screen)


# --- keys -----------------------------------------------------------------------

def kp(digits):
    """The number pad's digits in keypad mode: ESC O p .. ESC O y."""
    return b"".join(b"\x1bO" + bytes([ord("p") + int(d)]) if d != "." else b"\x1bOn" for d in digits)


KP_ENTER = b"\x1bOM"


def scenario_keys(setup):
    term = setup.terminal()
    term.wait_for("Please enter your PIN.")
    for d in PIN:
        term.send_bytes(kp(d))
    term.wait_for("PIN: *****")
    term.send_bytes(KP_ENTER)
    term.wait_for("Customer: Oms Tulve")
    # None of these ends the session or leaves the menu: Alt-2, Alt-x, F5,
    # F1 as SS3, an unknown CSI sequence, the number pad's '+' and KP1
    # (Balance, which stays on the menu).
    for sequence in [b"\x1b2", b"\x1bx", b"\x1b[15~", b"\x1bOP", b"\x1b[99;5z", b"\x1bOk", kp("1")]:
        term.send_bytes(sequence)
    # Arrows in both forms a terminal sends (cursor keys mode or not).
    term.keys("Down")
    term.send_bytes(b"\x1b[B")
    screen = term.wait_for("> 3  Withdraw")
    check("The balances above are as stored now." in screen, "KP1 did not choose Balance", screen)
    check("Session ended" not in screen and "Customer: Oms Tulve" in screen,
          "an Alt-key or unknown sequence ended the session", screen)
    term.send_bytes(KP_ENTER)
    term.wait_for("Withdraw from:")
    term.send_bytes(b"\x1bOB")
    term.wait_for("> 2  Savings")
    term.keys("Escape")
    term.wait_for("Choose 1-9")
    # Esc at the menu asks first.
    term.keys("Escape")
    screen = term.wait_for("End the session?")
    check("Customer: Oms Tulve" in screen, "Esc at the menu ended the session", screen)
    term.send_bytes(kp("2"))
    term.wait_for("Choose 1-9")
    # A deposit typed on the number pad alone.
    term.send_bytes(kp("2"))
    term.wait_for("Deposit to:")
    term.send_bytes(kp("1"))
    term.wait_for("Amount (to checking):")
    term.send_bytes(kp("1.5"))
    term.wait_for("Amount (to checking): 1.5")
    term.send_bytes(KP_ENTER)
    term.wait_for("Deposit 1.50 to checking?")
    term.send_bytes(KP_ENTER)  # the mark is on Yes
    screen = term.wait_for("Deposited 1.50 to checking.")
    check_balances(screen, "35.73", "196.44", "after the number pad's deposit")
    # The end, asked and confirmed: the receipt.
    term.keys("Escape")
    term.wait_for("End the session?")
    term.keys("Enter")
    screen = term.wait_for("Receipt for Oms Tulve:")
    check("Deposited 1.50 to checking." in screen and "Checking 35.73  Savings 196.44" in screen,
          "the receipt lacks the deposit and the balances after it", screen)
    term.keys("Enter")
    term.wait_for("Session ended. Thank you.")
    term.wait_for("Please enter your PIN.")


# --- amounts --------------------------------------------------------------------

# Pasted into the amount field: refused at once with the reason, the field emptied.
REFUSED_AS_TYPED = [
    ("000000000001000", "an amount has at most 10 characters"),
    ("1\uff100", "an amount takes only the digits 0-9 and '.', not other characters"),  # full-width 0
    ("1e3", "'e' cannot be part of an amount, only the digits 0-9 and '.'"),
    ("-5", "'-' cannot be part of an amount"),
    ("1,50", "',' cannot be part of an amount"),
    ("1 5", "' ' cannot be part of an amount"),
]
# Typed whole, refused on Enter.
REFUSED_ON_ENTER = [
    ("1.234", "an amount has at most two digits after the full stop"),
    ("0", "the amount must be greater than zero"),
    ("1.", "a full stop must be followed by one or two digits"),
    ("100000", "the amount is above 99999.99"),
]


def scenario_amounts(setup):
    term = setup.terminal()
    log_in(term)
    term.type("2")
    term.type("1")
    screen = term.wait_for("Amount (to checking):")
    for text in ["Type digits and '.', e.g. 25 or 25.50.", "Enter goes on, Esc goes back."]:
        check(text in screen, f"the prompt does not say {text!r}", screen)
    for typed, reason in REFUSED_AS_TYPED:
        term.paste(typed)
        screen = wait_for_message(term, f"Refused: {reason}")
        check("Type the amount again." in message_text(screen), f"{typed!r}: no new try", screen)
        check(prompt_field(screen, "Amount (to checking):") == "",
              f"{typed!r}: the field keeps part of it", screen)
        check_balances(screen, "34.23", "196.44", f"{typed!r}")
    for typed, reason in REFUSED_ON_ENTER:
        term.type(typed)
        term.keys("Enter")
        screen = wait_for_message(term, f"Refused: {reason}")
        check("Amount (to checking):" in screen and prompt_field(screen, "Amount (to checking):") == "",
              f"{typed!r}: the amount is not asked for again", screen)
        check_balances(screen, "34.23", "196.44", f"{typed!r}")
    # The longest amount that fits is taken as it is.
    term.type("0099999.99")
    screen = term.wait_for("Amount (to checking): 0099999.99")
    # It would take checking over the limit: refused before the question.
    term.keys("Enter")
    screen = wait_for_message(term, "Refused: the new checking balance would be above 99999.99")
    check("Deposit 99999.99" not in screen, "asked to confirm a deposit over the limit", screen)
    term.keys("Escape")  # back one step: the account, then the menu
    term.wait_for("Deposit to:")
    term.keys("Escape")
    term.wait_for("Choose 1-9")
    for account, direction in [("1", "checking to savings"), ("2", "savings to checking")]:
        term.type("4")
        term.type(account)
        term.wait_for(f"Amount ({direction}):")
        term.keys("Escape")
        term.wait_for("Transfer:")
        term.keys("Escape")
        term.wait_for("Choose 1-9")


# --- confirmation and fast cash -------------------------------------------------

FAST_CASH = [("5", "20.00"), ("6", "50.00"), ("7", "100.00"), ("8", "200.00")]


def scenario_confirm(setup):
    term = setup.terminal()
    log_in(term)
    # A pasted amount with its newline (and one more) only asks.
    for keys, question in [(["3", "1"], "Withdraw 5.00 from checking?"),
                           (["4", "1"], "Move 5.00 from checking to savings?"),
                           (["2", "2"], "Deposit 5.00 to savings?")]:
        for key in keys:
            term.type(key)
        term.wait_for("Amount (")
        term.paste("5\n\n")
        term.wait_for(question)
        time.sleep(0.5)
        screen = term.screen()
        check(question in screen, f"{question!r} was answered by the paste", screen)
        check_balances(screen, "34.23", "196.44", "a pasted amount")
        term.type("2")
        term.wait_for("Cancelled: nothing was done.")
    # Esc at a typed amount's question goes back to the amount, as typed.
    for key in ["3", "1"]:
        term.type(key)
    term.type("7")
    term.keys("Enter")
    term.wait_for("Withdraw 7.00 from checking?")
    term.keys("Escape")
    term.wait_for("Amount (from checking): 7")
    term.keys("Enter")
    term.wait_for("Withdraw 7.00 from checking?")
    term.type("2")
    term.wait_for("Cancelled: nothing was done.")
    # Fast cash that checking (34.23) can pay asks; the rest is refused unasked.
    for key, amount in FAST_CASH:
        term.type(key)
        if amount == "20.00":
            term.wait_for(f"Withdraw {amount} from checking?")
            term.keys("Escape")
            screen = term.wait_for("Cancelled: nothing was done.")
        else:
            screen = wait_for_message(term, "Refused: not enough money in checking (balance 34.23).")
            check(f"Withdraw {amount}" not in screen, f"fast cash {amount} was asked", screen)
            check(f"{key}  {amount[:-3]}: not enough" in screen, f"fast cash {amount} not marked", screen)
        check_balances(screen, "34.23", "196.44", f"fast cash {amount}")
    term.type("5")
    term.wait_for("Withdraw 20.00 from checking?")
    term.type("1")
    screen = term.wait_for("Withdrew 20.00 from checking.")
    check_balances(screen, "14.23", "196.44", "fast cash 20")
    term.type("6")
    screen = term.wait_for("Refused: not enough money in checking (balance 14.23).")
    check("Choose 1-9" in screen, "a refused fast cash does not go back to the menu", screen)
    term.type("9")
    screen = term.wait_for("Receipt for Oms Tulve:")
    check("Withdrew 20.00 from checking." in screen and "Checking 14.23  Savings 196.44" in screen
          and "50.00" not in screen, "the receipt is not the session's transactions", screen)


# --- the receipt ----------------------------------------------------------------

def scenario_receipt(setup):
    """Eight transactions, six to a page of the 80x24 box: paged like a pager."""
    term = setup.terminal()
    log_in(term)
    savings = 19644
    for units in range(1, 9):
        for key in ["2", "2", str(units), "Enter"]:
            term.keys(key)
        term.wait_for(f"Deposit {units}.00 to savings?")
        term.type("1")
        term.wait_for(f"Deposited {units}.00 to savings.")
        savings += units * 100
    term.type("9")
    screen = term.wait_for("Receipt for Oms Tulve:")
    shown = lambda screen: sorted(set(re.findall(r"Deposited (\d)\.00 to savings\.", screen)))
    check("1-6 of 8" in screen and shown(screen) == list("123456"),
          "a page does not use the box's rows, or does not say there is more", screen)
    # Each key and where it goes: (key, first-last shown).
    for key, page in [("Space", "3-8"), ("Down", "3-8"), ("Home", "1-6"), ("Down", "2-7"),
                      ("End", "3-8"), ("PageUp", "1-6"), ("Up", "1-6"), ("PageDown", "3-8")]:
        term.keys(key)
        screen = term.wait_for(f"{page} of 8")
        first, last = (int(n) for n in page.split("-"))
        check(shown(screen) == [str(n) for n in range(first, last + 1)],
              f"after {key} the receipt shows {shown(screen)}", screen)
    check(f"Savings {savings // 100}.{savings % 100:02d}" in screen, "no balance after the last", screen)
    term.keys("Enter")
    screen = term.wait_for("Session ended. Thank you.")
    check("Deposited" not in screen, "the receipt stays for the next customer", screen)


# --- the smallest screen and kiosk ---------------------------------------------

SMALL_IDLE = 13  # the warning comes 10 s before the end


def scenario_smallest(setup):
    term = setup.terminal("--idle-timeout", str(SMALL_IDLE), columns=46, rows=20)
    screen = log_in(term)
    for line in ["4  Transfer", "5  Fast cash 20", "8  200: not enough", "(from checking)", "9  End session",
                 "Choose 1-9, or arrows and Enter."]:
        check(line in screen, f"{line!r} is cut at 46 columns", screen)
    # Messages wrap over as many rows as they need.
    term.type("4")
    term.type("1")
    screen = term.wait_for("Amount (checking to savings):")
    check("Amount (checking to savings):" in screen, "the transfer's prompt is cut", screen)
    term.paste("1e3")
    wait_for_message(term, "Refused: 'e' cannot be part of an amount, only the digits 0-9 and '.'. "
                           "Type the amount again.")
    term.keys("Escape")
    term.wait_for("Transfer:")
    term.keys("Escape")
    term.wait_for("Choose 1-9")
    # The idle warning, then a key that keeps the session and does nothing else.
    screen = wait_for_message(term, "No key for a while: the session ends in", SMALL_IDLE)
    check("Press any key to go on." in message_text(screen), "the warning is cut", screen)
    term.type("3")
    deadline = time.monotonic() + 10
    while "No key for a while" in screen:
        check(time.monotonic() < deadline, "the warning stays after a key", screen)
        screen = term.screen()
    time.sleep(0.3)
    screen = term.screen()
    check("Customer: Oms Tulve" in screen and "Withdraw from:" not in screen,
          "the key that answered the warning did something else", screen)


def scenario_kiosk(setup):
    for number, sig in enumerate([signal.SIGTERM, signal.SIGHUP]):
        term = setup.terminal("--kiosk", name=f"kiosk{number}")
        screen = term.wait_for("Please enter your PIN.")
        check("Ctrl-C" not in screen, "the kiosk's screen tells how to end the teller", screen)
        pid = teller_pid(term)
        term.keys("C-c")
        os.kill(pid, signal.SIGINT)
        time.sleep(0.5)
        screen = term.screen()
        check("teller exited" not in screen and "Please enter your PIN." in screen,
              "Ctrl-C or SIGINT ended the kiosk", screen)
        log_in(term)
        term.keys("C-c")
        time.sleep(0.5)
        screen = term.screen()
        check("teller exited" not in screen and "Customer: Oms Tulve" in screen,
              "Ctrl-C ended the kiosk's session", screen)
        os.kill(pid, sig)
        term.wait_for("teller exited 0")


# --- a transaction that waits ---------------------------------------------------

def customer_lock_byte(first, last):
    """The byte of the teller's lock file that the customer's transactions lock."""
    h = 14695981039346656037
    for b in first.encode() + b"\0" + last.encode():
        h = ((h ^ b) * 1099511628211) % 2**64
    return 64 + h % 4096


def scenario_wait(setup):
    term = setup.terminal()
    log_in(term)
    lock_file = f"/dev/shm/TERV-teller-{os.geteuid()}"
    with open(lock_file, "r+b") as f:
        # Another teller stopped inside a transaction of the same customer.
        fcntl.lockf(f, fcntl.LOCK_EX, 1, customer_lock_byte("Oms", "Tulve"))
        for key in ["2", "1", "5", "Enter"]:
            term.keys(key)
        term.wait_for("Deposit 5.00 to checking?")
        term.type("1")
        screen = term.wait_for("Please wait:", 5)
        check("Ctrl-C ends the teller" in message_text(screen), "no word of Ctrl-C while waiting", screen)
        term.keys("C-c")
        term.wait_for("teller exited 0")



def scenario_pin_held(setup):
    """A PIN is tried only under the wrong-PIN state that all the user's
    tellers share: while another teller keeps it, even the right PIN is
    refused untried (else two screens could each try one in one wait)."""
    term = setup.terminal()
    term.wait_for("Please enter your PIN.")
    term.type(PIN)
    term.wait_for("PIN: *****")
    lock_file = f"/dev/shm/TERV-teller-{os.geteuid()}"
    with open(lock_file, "r+b") as f:
        # The byte after the customers' ones (teller/lock_file.h). Every look
        # at the state waits for it (two seconds), so the refusal is slow.
        fcntl.lockf(f, fcntl.LOCK_EX, 1, 64 + 4096)
        term.keys("Enter")
        screen = wait_for_message(term, "another teller keeps the PIN tries held", 30)
        check("Choose 1-9" not in screen, "logged in past the held state", screen)
    log_in(term)
    term.keys("C-c")
    term.wait_for("End anyway?")
    term.type("1")
    term.wait_for("teller exited 0")

# --- short of descriptors -------------------------------------------------------

def scenario_descriptors(setup):
    """At every count of descriptors around what the teller needs, the right
    PIN is let in or refused as a store that cannot be used: never "Wrong
    PIN", never a wait; or the teller cannot start at all."""
    outcomes = {}
    for limit in range(3, 9):
        term = setup.terminal(name=f"fds{limit}", limit=f"--nofile={limit}")
        deadline = time.monotonic() + 10
        screen = term.screen()
        while "Please enter your PIN." not in screen and "teller exited" not in screen:
            check(time.monotonic() < deadline, f"{limit} descriptors: the teller neither ran nor ended", screen)
            time.sleep(0.05)
            screen = term.screen()
        if "teller exited" in screen:
            check("teller exited 0" not in screen, f"{limit} descriptors: ended at once, status 0", screen)
            outcomes[limit] = "cannot start"
            continue
        for attempt in range(4):  # more than the three that would start a wait
            term.type(PIN)
            term.keys("Enter")
            time.sleep(0.4)
            screen = term.screen()
            check("Wrong PIN" not in screen and "Too many wrong PINs" not in screen,
                  f"{limit} descriptors: the right PIN was called wrong", screen)
            if "Customer: Oms Tulve" in screen:
                outcomes[limit] = "served"
                break
            check("The account store cannot be used now" in message_text(screen),
                  f"{limit} descriptors: neither served nor told why not", screen)
            outcomes[limit] = "store unavailable"
        term.close()
    check("served" in outcomes.values(), f"no count was enough: {outcomes}", "")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main(teller, module_dir, scenario="session"):
    if not have_tmux():
        print("tmux is not installed: the terminal test is skipped (scripts/install-deps.sh test)")
        return 77
    with tempfile.TemporaryDirectory() as work:
        setup = Setup(work, teller, module_dir)
        try:
            SCENARIOS[scenario](setup)
        finally:
            setup.close()
    print(f"terminal, {scenario}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
