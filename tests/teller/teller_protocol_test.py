"""The teller's scripted protocol, driven from Python's subprocess as a
front-end developer would drive it: one command a line, answers read by the
rules of the protocol (README.md, "Scripted protocol"), nothing else known.

Usage: teller_protocol_test.py TELLER
ctest runs it in a private /dev/shm (private_shm_run), so the table is the
test's own."""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from table_holders import wait_until_no_table_is_held  # noqa: E402

TELLER = None
OMS_PIN, ILVA_PIN = "29058", "80617"
CODES = {"unknown-command", "usage", "no-session", "session-open", "bad-pin", "wrong-pin",
         "bad-amount", "bad-account", "not-enough", "over-limit", "unusable-balance", "busy",
         "cancelled", "store-unavailable"}
REFUSAL = re.compile(r"^refused: ([a-z-]+) (\S.*)$")


class Teller:
    """A teller process and a reader of its answers."""

    def __init__(self, *options):
        self.p = subprocess.Popen([TELLER, *options], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  bufsize=1)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def line(self):
        text = self.p.stdout.readline()
        if not text.endswith("\n"):
            raise AssertionError(f"the teller ended its output: {text!r}")
        return text[:-1]

    def answer(self):
        """One whole answer, as a list of lines, framed by its first line."""
        first = self.line()
        if first.startswith(("refused: ", "error: ")):
            return [first]
        if first.startswith("checking "):
            return [first, self.line()]
        count = re.fullmatch(r"(help|receipt) (\d+)", first)
        if count:
            return [first] + [self.line() for _ in range(int(count.group(2)))]
        return [first]

    def ask(self, line):
        self.send(line)
        return self.answer()

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            f.close()


def refusal_code(answer):
    match = REFUSAL.match(answer[0]) if len(answer) == 1 else None
    return match.group(1) if match else None


class Protocol(unittest.TestCase):
    def setUp(self):
        wait_until_no_table_is_held(TELLER)
        # Holds the table for the whole test: what the tellers store stays.
        self.holder = Teller()
        self.assertEqual(self.holder.ask("status"), ["no session; last-holder yes"])

    def tearDown(self):
        self.holder.close()

    def teller(self, *options):
        t = Teller(*options)
        self.addCleanup(t.close)
        return t

    def test_every_refusal_has_a_listed_code(self):
        t = self.teller()
        cases = [
            ("", "unknown-command"),
            ("   ", "unknown-command"),
            ("hello", "unknown-command"),
            ("Balance", "unknown-command"),
            ("balance", "no-session"),
            ("receipt", "no-session"),
            ("eject", "no-session"),
            ("deposit checking 1", "no-session"),
            ("pin", "usage"),
            ("pin 1234567", "bad-pin"),
            ("pin 12a", "bad-pin"),
            ("pin 11111", "wrong-pin"),
            ("status now", "usage"),
            ("quit now", "usage"),
            (f"pin {OMS_PIN}", None),
            (f"pin {ILVA_PIN}", "session-open"),
            ("deposit checking 1.234", "bad-amount"),
            ("deposit checking 0", "bad-amount"),
            ("deposit current 5", "bad-account"),
            ("transfer savings savings 1", "bad-account"),
            ("withdraw checking 34.24", "not-enough"),
            ("transfer checking savings 34.24", "not-enough"),
            ("deposit savings 99803.56", "over-limit"),
            ("deposit checking", "usage"),
            ("balance now", "usage"),
            ("a b c d e f", "usage"),
        ]
        for command, code in cases:
            with self.subTest(command=command):
                answer = t.ask(command)
                if code is None:
                    self.assertEqual(answer, ["welcome Oms Tulve"])
                    continue
                self.assertEqual(refusal_code(answer), code, answer)
                self.assertIn(code, CODES)
                self.assertNotIn(OMS_PIN, answer[0])
        self.assertEqual(t.ask("balance"), ["checking 34.23", "savings 196.44"])  # nothing done

    def test_help_status_quit_and_spaces(self):
        t = self.teller()
        answer = t.ask("help")
        listed = [line.split()[0] for line in answer[1:]]
        self.assertEqual(sorted(listed), sorted(["pin", "balance", "deposit", "withdraw",
                                                 "transfer", "receipt", "status", "eject",
                                                 "help", "quit"]))
        self.assertEqual(t.ask("status"), ["no session; last-holder no"])
        self.assertEqual(t.ask(f" \tpin {OMS_PIN}  "), ["welcome Oms Tulve"])
        self.assertEqual(t.ask("status\t"), ["session Oms Tulve; last-holder no"])
        self.assertEqual(t.ask("  balance \r"), ["checking 34.23", "savings 196.44"])
        self.assertEqual(t.ask("eject "), ["goodbye Oms Tulve"])
        self.assertEqual(t.ask("status"), ["no session; last-holder no"])
        self.assertEqual(t.ask(" quit "), ["bye"])
        self.assertEqual(t.p.wait(timeout=10), 0)
        self.assertEqual(t.p.stdout.read(), "")

    def test_one_answer_per_line_when_sent_all_at_once(self):
        t = self.teller()
        lines = ["", "status", f"pin {OMS_PIN}", "", "deposit checking 1", "bogus",
                 "withdraw savings 1", " ", "receipt", "balance", "eject", "help", "quit"]
        t.p.stdin.write("".join(line + "\n" for line in lines))
        t.p.stdin.flush()
        answers = [t.answer() for _ in lines]
        self.assertEqual(answers[-1], ["bye"])
        self.assertEqual(t.p.wait(timeout=10), 0)
        self.assertEqual(t.p.stdout.read(), "")  # exactly one answer each, nothing more

    def test_receipt_lists_the_sessions_transactions(self):
        t = self.teller()
        t.ask(f"pin {OMS_PIN}")
        self.assertEqual(t.ask("receipt"), ["receipt 0"])
        t.ask("deposit checking 10")
        self.assertEqual(refusal_code(t.ask("withdraw checking 44.24")), "not-enough")  # not listed
        t.ask("withdraw savings 0.44")
        t.ask("transfer savings checking 100")
        self.assertEqual(t.ask("receipt"), [
            "receipt 3",
            "deposited 10.00 to checking; checking 44.23; savings 196.44",
            "withdrew 0.44 from savings; checking 44.23; savings 196.00",
            "moved 100.00 from savings to checking; checking 144.23; savings 96.00",
        ])
        t.ask("eject")
        self.assertEqual(refusal_code(t.ask("receipt")), "no-session")  # not the next customer's
        t.ask(f"pin {OMS_PIN}")
        self.assertEqual(t.ask("receipt"), ["receipt 0"])

    def test_what_was_done_is_told_when_the_reader_goes_away(self):
        # The teller does commands before the consumer reads their answers:
        # `producer | teller | head -3`.
        # The producer never ends, so the teller can only stop on the
        # reader's going.
        script = (f"{{ echo pin {OMS_PIN}; while :; do echo deposit checking 0.01; done; }} | "
                  f"'{TELLER}' 2>err | head -n 3; cat err")
        out = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                             timeout=60, cwd=self.tmp())
        self.assertEqual(out.stderr, "")
        out = out.stdout.splitlines()
        self.assertEqual(out[:3], ["welcome Oms Tulve", "checking 34.24", "savings 196.44"])
        told = re.fullmatch(r"teller: the reader of the answers has gone; stopped after (\d+) "
                            r"commands, which made (\d+) transactions:", out[3])
        self.assertIsNotNone(told, out[3:5])
        commands, made = int(told.group(1)), int(told.group(2))
        self.assertEqual(commands, made + 1)  # the PIN and the deposits
        listed = out[4:]
        self.assertEqual(len(listed), made)
        self.assertEqual(listed[-1], f"teller:   deposited 0.01 to checking for Oms Tulve; "
                                     f"checking {34.23 + made / 100:.2f}; savings 196.44")
        # And that is what the table holds.
        self.holder.ask(f"pin {OMS_PIN}")
        self.assertEqual(self.holder.ask("balance")[0], f"checking {34.23 + made / 100:.2f}")

    def test_status_says_whether_quit_loses_the_balances(self):
        hold = os.path.join(os.path.dirname(TELLER), "terv-hold")
        # The fixture's teller, with an update worker of its own (which
        # ends with it, so it is no other holder).
        self.holder.ask(f"pin {OMS_PIN}")
        self.holder.ask("deposit checking 1000")
        self.assertEqual(self.holder.ask("status"), ["session Oms Tulve; last-holder yes"])
        t = self.teller()
        self.assertEqual(t.ask("status"), ["no session; last-holder no"])
        self.assertEqual(self.holder.ask("quit"), ["bye"])
        self.assertEqual(self.holder.p.wait(timeout=10), 0)
        self.assertEqual(self.holder.p.stderr.read(), "")  # not the last: nothing said
        self.assertEqual(t.ask("status"), ["no session; last-holder yes"])
        # terv-hold keeps the table while no teller runs.
        keeper = subprocess.Popen([hold], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(keeper.stdout.readline(), "terv-hold: holding the table; SIGTERM ends it\n")
            self.assertEqual(t.ask("status"), ["no session; last-holder no"])
            stat = subprocess.run([os.path.join(os.path.dirname(TELLER), "terv-stat")],
                                  capture_output=True, text=True, timeout=30).stdout
            held_by = [line for line in stat.splitlines() if "held by processes:" in line]
            self.assertTrue(held_by and str(keeper.pid) in held_by[0].split(), stat)
            self.assertEqual(t.ask("quit"), ["bye"])
            self.assertEqual(t.p.wait(timeout=10), 0)
            self.assertEqual(t.p.stderr.read(), "")
            later = self.teller()
            later.ask(f"pin {OMS_PIN}")
            self.assertEqual(later.ask("balance"), ["checking 1034.23", "savings 196.44"])
            self.assertEqual(later.ask("quit"), ["bye"])
            self.assertEqual(later.p.wait(timeout=10), 0)
            keeper.send_signal(signal.SIGTERM)
            self.assertEqual(keeper.wait(timeout=10), 0)
            self.assertEqual(keeper.stderr.read(), "terv-hold: ended by SIGTERM as the last holder: "
                                                   "the balances go back to the sample values\n")
        finally:
            if keeper.poll() is None:
                keeper.kill()
            keeper.wait()
            keeper.stdout.close()
            keeper.stderr.close()
        fresh = self.teller()
        fresh.ask(f"pin {OMS_PIN}")
        self.assertEqual(fresh.ask("balance"), ["checking 34.23", "savings 196.44"])
        self.assertEqual(fresh.ask("quit"), ["bye"])
        self.assertEqual(fresh.p.wait(timeout=10), 0)
        self.assertIn("teller: ended as the last holder: the balances go back to the sample values", fresh.p.stderr.read())

    def tmp(self):
        import tempfile
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name


if __name__ == "__main__":
    TELLER = sys.argv.pop(1)
    unittest.main(verbosity=2)
