"""The Python example client (examples/python/terv_client.py) against the
built library. ctest runs each case in a process and a /dev/shm of its own,
with the library on LD_LIBRARY_PATH and the example on PYTHONPATH."""

import os
import subprocess
import sys
import unittest

import terv_client
from terv_client import Customer, Terv

ILVA = Customer("Ilva", "Perek", "80617", "7890.03", "15384.42")
OMS = Customer("Oms", "Tulve", "29058", "34.23", "196.44")


class TervClientTest(unittest.TestCase):
    def setUp(self):
        self.terv = Terv()

    def test_query_returns_stored_customers(self):
        self.assertEqual(self.terv.query("80617"), ILVA)
        self.assertEqual(self.terv.query("29058"), OMS)

    def test_unknown_pin_finds_nobody(self):
        for pin in ["12345", "", "8061"]:
            self.assertIsNone(self.terv.query(pin), pin)
            self.assertIsNone(self.terv.update(pin, "1.00", "2.00"), pin)

    def test_update_stores_balances_of_that_customer_only(self):
        stored = Customer("Oms", "Tulve", "29058", "1.50", "200.00")
        self.assertEqual(self.terv.update("29058", "1.50", "200.00"), stored)
        self.assertEqual(self.terv.query("29058"), stored)
        self.assertEqual(self.terv.query("80617"), ILVA)

    def test_text_that_does_not_fit_is_refused_before_the_call(self):
        with self.assertRaises(ValueError):
            self.terv.update("29058", "123456789", "1.00")
        with self.assertRaises(ValueError):
            self.terv.query("123456")
        self.assertEqual(self.terv.query("29058"), OMS)

    def test_command_line_update_is_seen_by_this_process(self):
        self.assertEqual(self.terv.query("80617"), ILVA)  # holds the table meanwhile
        out = run_client(["5.00", "6.00"], "80617\n")
        self.assertEqual((out.returncode, out.stdout), (0, "Ilva Perek: checking 5.00, savings 6.00\n"))
        self.assertEqual(self.terv.query("80617"),
                         Customer("Ilva", "Perek", "80617", "5.00", "6.00"))
        out = run_client([], "80617\n")
        self.assertEqual(out.stdout, "Ilva Perek: checking 5.00, savings 6.00\n")

    def test_pin_comes_only_from_standard_input(self):
        # Old-style PIN arguments are a usage error, and are not repeated.
        for args in [["29058"], ["29058", "1.50", "200.00"], ["--pin", "29058"]]:
            out = run_client(args, "")
            self.assertEqual(out.returncode, 2, args)
            self.assertIn("usage: terv_client.py [CHECKING SAVINGS]", out.stderr)
            self.assertNotIn("29058", out.stderr + out.stdout)
            self.assertNotIn("Traceback", out.stderr)
        self.assertEqual(self.terv.query("29058"), OMS)
        for pin in ["12345\n", "123456\n", ""]:
            out = run_client([], pin)
            self.assertEqual(out.returncode, 1, pin)
            self.assertNotIn("Traceback", out.stderr)
            self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
            if pin:
                self.assertNotIn(pin.strip(), out.stderr)

    def test_output_that_cannot_be_written_is_one_line_and_a_failure(self):
        with open("/dev/full", "w") as full:
            out = subprocess.run([sys.executable, terv_client.__file__], input="29058\n",
                                 stdout=full, stderr=subprocess.PIPE, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, "terv_client: cannot write the customer: No space left on device\n")
        # A reader that has gone: the client must not wait for it, nor trace back.
        reader_gone = subprocess.Popen([sys.executable, terv_client.__file__], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        reader_gone.stdout.close()
        _, err = reader_gone.communicate("29058\n")
        self.assertEqual(reader_gone.returncode, 1)
        self.assertEqual(err, "terv_client: cannot write the customer: Broken pipe\n")

    def test_closed_standard_input_is_one_line(self):
        out = subprocess.run(["sh", "-c", 'exec "$0" "$1" <&-', sys.executable, terv_client.__file__],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, "terv_client: no PIN: standard input has ended\n")

    def test_help(self):
        out = run_client(["--help"], "")
        self.assertEqual(out.returncode, 0)
        self.assertIn("usage: terv_client.py [CHECKING SAVINGS]", out.stdout)

    def test_missing_library_is_one_line_naming_what_to_do(self):
        for args in [[], ["1.50", "200.00"]]:
            out = run_client(args, "29058\n", LD_LIBRARY_PATH="/nonexistent")
            self.assertEqual(out.returncode, 1)
            self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
            self.assertIn("cannot load libterv.so.1", out.stderr)
            self.assertIn("LD_LIBRARY_PATH", out.stderr)


def run_client(args, stdin, **env):
    return subprocess.run([sys.executable, terv_client.__file__] + args, input=stdin,
                          capture_output=True, text=True, env=dict(os.environ, **env))


if __name__ == "__main__":
    unittest.main()
