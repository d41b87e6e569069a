"""What one guesser reaches against the teller's wrong-PIN wait: a script
drives one teller through its protocol as fast as the teller lets it,
typing a wrong PIN, and (with --with-right-pin) a known right PIN and
eject between every three wrong ones, which must buy nothing.

The wait scales with --pin-delay-ms, and under steady guessing the hour's
window always holds the eight wrong PINs the longest wait needs, so a run
at a delay of D ms for S seconds stands for S * 2000 / D seconds at the
default delay; the day's figure is scaled from it.

Usage: private_shm_run python3 teller_guesses.py TELLER [--seconds S]
       [--delay-ms D] [--with-right-pin]
Run it with a table of its own (private_shm_run): it fills the user's
wrong-PIN count."""

import argparse
import subprocess
import time

RIGHT = "29058"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("teller")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--with-right-pin", action="store_true")
    args = ap.parse_args()
    p = subprocess.Popen([args.teller, "--pin-delay-ms", str(args.delay_ms)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        return p.stdout.readline()

    guesses, guess = 0, 10000
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        answer = ask(f"pin {guess}")
        if not answer.startswith("refused: wrong-pin"):
            raise SystemExit(f"unexpected answer: {answer!r}")
        guesses += 1
        guess += 1
        if args.with_right_pin and guesses % 3 == 0:
            if not ask(f"pin {RIGHT}").startswith("welcome"):
                raise SystemExit("the right PIN was refused")
            ask("eject")
    p.stdin.close()
    p.wait()
    stands_for = args.seconds * 2000 / args.delay_ms
    per_day = guesses * 86400 / stands_for
    pins = 111110  # one to five digits
    print(f"{guesses} wrong PINs in {args.seconds:.0f} s at {args.delay_ms} ms "
          f"(standing for {stands_for / 3600:.1f} h at 2000 ms): about {per_day:.0f} a day "
          f"at the default delay, {100 * per_day / pins:.2f} % of the {pins} PINs; "
          f"half of them in about {pins / 2 / per_day:.0f} days")


if __name__ == "__main__":
    main()
