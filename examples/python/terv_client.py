#!/usr/bin/env python3
"""Query and update TERV accounts from Python, through ctypes.

usage: terv_client.py [CHECKING SAVINGS]

    python3 terv_client.py                  print the customer whose PIN is read
    python3 terv_client.py 1.50 200.00      store these balances for that customer

The PIN is read from standard input (typed without echo on a terminal), never
taken from the command line, where every user can read it. The library is
found by the normal shared-library search: install TERV, or put the directory
holding libterv.so.1 on LD_LIBRARY_PATH. Only the standard library is needed.
"""

import ctypes
import getpass
import os
import sys
from dataclasses import dataclass

ATM_QUERY = 1
ATM_UPDATE = 2


class AtmCustomer(ctypes.Structure):
    """The 64-byte record ATM reads and fills: text fields, each ending in a
    NUL byte within its width, back to back with no padding."""

    _fields_ = [
        ("first_name", ctypes.c_char * 20),
        ("last_name", ctypes.c_char * 20),
        ("pin_number", ctypes.c_char * 6),
        ("checking_balance", ctypes.c_char * 9),
        ("savings_balance", ctypes.c_char * 9),
    ]


assert ctypes.sizeof(AtmCustomer) == 64


@dataclass(frozen=True)
class Customer:
    first_name: str
    last_name: str
    pin: str
    checking: str
    savings: str


def _field(text, width, what):
    # A field holds at most width - 1 bytes of text and its NUL. The library
    # would silently ignore a longer one, so say so here instead.
    data = text.encode("latin-1")
    if len(data) >= width or b"\0" in data:
        # The text is not repeated: it may be a PIN.
        raise ValueError(f"{what} does not fit: at most {width - 1} characters")
    return data


class Terv:
    """The TERV library, loaded once; every process of a user shares its table."""

    def __init__(self, library="libterv.so.1"):
        # void ATM(uint32_t atm_Action, ATM_CUSTOMER *pcustomer). It reports
        # nothing: a PIN that matches no customer leaves the record as it was.
        self._atm = ctypes.CDLL(library).ATM
        self._atm.argtypes = [ctypes.c_uint32, ctypes.POINTER(AtmCustomer)]
        self._atm.restype = None

    def query(self, pin):
        """The stored record of the customer with this PIN, or None."""
        record = AtmCustomer(pin_number=_field(pin, 6, "PIN"))
        self._atm(ATM_QUERY, record)
        return _customer(record)

    def update(self, pin, checking, savings):
        """Stores both balances (text; the library does no arithmetic) for the
        customer with this PIN. The stored record, or None for an unknown PIN."""
        record = AtmCustomer(
            pin_number=_field(pin, 6, "PIN"),
            checking_balance=_field(checking, 9, "checking balance"),
            savings_balance=_field(savings, 9, "savings balance"),
        )
        self._atm(ATM_UPDATE, record)
        return _customer(record)


def _customer(record):
    # Our request left the names empty: ATM fills them only on a match.
    if not record.first_name:
        return None
    text = lambda field: field.decode("latin-1")  # fields read up to their NUL
    return Customer(
        first_name=text(record.first_name),
        last_name=text(record.last_name),
        pin=text(record.pin_number),
        checking=text(record.checking_balance),
        savings=text(record.savings_balance),
    )


LIBRARY = "libterv.so.1"


def read_pin():
    if sys.stdin is None:  # started with standard input closed
        raise EOFError
    if sys.stdin.isatty():
        return getpass.getpass("PIN: ")
    return sys.stdin.readline().rstrip("\n")


def main(args):
    if args in (["--help"], ["-h"]):
        print(__doc__.strip())
        return 0
    if len(args) not in (0, 2) or any(a.startswith("-") for a in args):
        # The arguments are not repeated: one of them may be a PIN.
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        terv = Terv(LIBRARY)
    except OSError as e:
        print(f"terv_client: cannot load {LIBRARY} ({e}): install TERV, or set "
              f"LD_LIBRARY_PATH to the directory that holds it", file=sys.stderr)
        return 1
    pin = read_pin()
    customer = terv.update(pin, *args) if args else terv.query(pin)
    if customer is None:
        print("terv_client: no customer has that PIN", file=sys.stderr)
        return 1
    try:
        print(f"{customer.first_name} {customer.last_name}: "
              f"checking {customer.checking}, savings {customer.savings}")
        sys.stdout.flush()
    except OSError as e:  # a reader gone (EPIPE), a full disk, ...
        # Nothing more is written there, not even at interpreter exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print(f"terv_client: cannot write the customer: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except ValueError as e:
        sys.exit(f"terv_client: {e}")
    except EOFError:
        sys.exit("terv_client: no PIN: standard input has ended")
    except KeyboardInterrupt:
        sys.exit(1)
