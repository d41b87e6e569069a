"""The Python example client (examples/python/terv_client.py) against the
built library. ctest runs each case in a process and a /dev/shm of its own,
with the library on LD_LIBRARY_PATH and the example on PYTHONPATH."""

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
        out = subprocess.run([sys.executable, terv_client.__file__, "80617", "5.00", "6.00"],
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, "Ilva Perek 80617: checking 5.00, savings 6.00\n")
        self.assertEqual(self.terv.query("80617"),
                         Customer("Ilva", "Perek", "80617", "5.00", "6.00"))


if __name__ == "__main__":
    unittest.main()
