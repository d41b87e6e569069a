/*
 * Reads the command line into an Options and writes the usage, help and version texts.
 * parse_options walks the arguments once, leaves the defaults from options.h in place for whatever
 * is not given, and stops at the first argument it cannot use with a line on stderr. It only
 * records --help and --version; the caller does the printing, to the descriptor it chooses.
 * Numeric values go through parse_count, and the printed texts go through write_all, without stdio
 * buffering.
 */
#include "options.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace teller {

namespace {

// Kept apart from details so that print_usage can give these lines alone after a usage error.
const char usage[] =
    "usage: teller [--plain] [--kiosk] [--idle-timeout SECONDS] [--pin-delay-ms MILLISECONDS]\n"
    "       teller --help | --version\n";

// This text repeats facts held elsewhere, which must change together with it: the defaults 60 and
// 2000 in options.h, the three wrong PINs and the factor 32 in PinGuard::next_delay, the login
// codes in refusal_code, and the exit statuses that main returns.
const char details[] =
    "\n"
    "A teller machine's front end for the TERV account store. On a terminal that\n"
    "can show it, it draws a full screen: type the PIN (shown as *), then choose\n"
    "from the menu. On a terminal that cannot (TERM unset, dumb, or unknown to\n"
    "terminfo), and with --plain, it asks line by line instead, with the same\n"
    "transactions; the PIN is not echoed.\n"
    "\n"
    "Otherwise it reads one command a line from standard input and writes the\n"
    "answers to standard output, each written at once:\n"
    "  pin NNNNN                start a customer session: welcome FIRST LAST\n"
    "  balance                  checking TEXT, then savings TEXT\n"
    "  deposit ACCOUNT AMOUNT   ACCOUNT is checking or savings;\n"
    "  withdraw ACCOUNT AMOUNT  these answer with both balance lines\n"
    "  transfer FROM TO AMOUNT\n"
    "  receipt                  receipt N, then the session's N transactions\n"
    "  status                   session FIRST LAST, or no session\n"
    "  eject                    end the customer's session: goodbye FIRST LAST\n"
    "  help                     help N, then N lines listing the commands\n"
    "  quit                     end the teller: bye (so does the end of input)\n"
    "Every line gets an answer. A command that cannot be done is answered by one\n"
    "line 'refused: CODE TEXT' and changes nothing; CODE is one of unknown-command,\n"
    "usage, no-session, session-open, bad-pin, wrong-pin, bad-amount, bad-account,\n"
    "not-enough, over-limit, unusable-balance, busy, cancelled, store-unavailable.\n"
    "'error: in-doubt TEXT' says the teller cannot tell whether an update was made.\n"
    "Spaces around a line are ignored; words are separated by one space. An AMOUNT\n"
    "is digits with at most one full stop and two decimals, greater than zero (12,\n"
    "12.5, 12.50); a balance holds at most 99999.99.\n"
    "\n"
    "  --plain                    on a terminal, ask line by line: no full screen\n"
    "  --kiosk                    at a machine in a public place: no way out for\n"
    "                             the customer; the teller ends on SIGTERM or SIGHUP\n"
    "  --idle-timeout SECONDS     end a customer session after this long without a\n"
    "                             key (default 60)\n"
    "  --pin-delay-ms MS          after three wrong PINs in a row (in all the user's\n"
    "                             tellers, kept across restarts) the next try waits\n"
    "                             this long, each further one twice as long up to\n"
    "                             32 times (default 2000)\n"
    "  --help                     this text\n"
    "  --version                  the teller's version\n"
    "\n"
    "Exit status:\n"
    "  0  a normal end: quit, the end of input, Ctrl-C or a stop signal on a\n"
    "     terminal, or the reader of the answers went away (the teller then says\n"
    "     on stderr what it did); --help and --version\n"
    "  1  TERV cannot be loaded; the teller's lock file cannot be had; the answers,\n"
    "     the screen or the terminal cannot be written, or the commands or the\n"
    "     terminal cannot be read; no terminal can be opened to draw on, or the\n"
    "     screen cannot be started on it\n"
    "  2  a usage error; standard input or standard output is closed\n";

// Whole decimal numbers from 1 to max; no sign, no spaces.
bool parse_count(const char* text, long max, long* value) {
    long v = 0;
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        // Tested after each digit, so v cannot overflow on a long number: with max 86400, 86401 is
        // refused at its fifth digit and whatever follows is not read.
        if (v > max) return false;
    }
    *value = v;
    // Zero gets this far and is refused here, after *value has been set to it. Leading zeros pass,
    // so 007 is 7.
    return v >= 1;
}

// write may take only part of the text, so the loop goes on from where it stopped. An error or a
// zero return ends it quietly, and the caller is not told.
void write_all(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void print_version(int fd) {
    // TERV_VERSION has to be a macro for a string literal, since it is joined to its neighbours at
    // compile time.
    write_all(fd, "teller (TERV) " TERV_VERSION "\n");
}

void print_usage(bool full, int fd) {
    write_all(fd, usage);
    if (full) write_all(fd, details);
}

// Later options overwrite earlier ones, and a bad argument fails the call even after --help. On
// false, *options may already hold what came before the bad argument.
bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        long value = 0;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            options->help = true;
        } else if (strcmp(arg, "--version") == 0) {
            options->version = true;
        } else if (strcmp(arg, "--plain") == 0) {
            options->plain = true;
        } else if (strcmp(arg, "--kiosk") == 0) {
            options->kiosk = true;
        } else if (strcmp(arg, "--idle-timeout") == 0 && i + 1 < argc) {
            // ++i takes the value along with the option, so the loop does not read it as an option
            // of its own. When nothing follows, the i + 1 < argc test fails and the option ends in
            // the last branch as an error.
            if (!parse_count(argv[++i], 86400, &value)) {
                fprintf(stderr, "teller: --idle-timeout takes 1 to 86400 seconds\n");
                return false;
            }
            options->idle_timeout = std::chrono::seconds(value);
        } else if (strcmp(arg, "--pin-delay-ms") == 0 && i + 1 < argc) {
            if (!parse_count(argv[++i], 600000, &value)) {
                fprintf(stderr, "teller: --pin-delay-ms takes 1 to 600000 milliseconds\n");
                return false;
            }
            options->pin_delay = std::chrono::milliseconds(value);
        } else {
            // Not echoed: a mistaken argument may be a PIN.
            fprintf(stderr, "teller: unknown option or missing value (the teller takes no PIN "
                            "on the command line)\n");
            return false;
        }
    }
    return true;
}

}  // namespace teller
