/*
 * Turns argv into an Options and writes the usage, help and version texts. parse_options walks the
 * arguments once and stops with a message on stderr at the first one it cannot take; numeric
 * values pass through parse_count. The printing functions send their text through write_all
 * straight to a descriptor, with no stdio buffer between, so a failed write is known at once and
 * errno can still tell the caller why. The full help is the usage and two blocks of details, with
 * the refusal codes of refusal.h listed between the blocks.
 */
#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "printable.h"
#include "refusal.h"

namespace teller {

namespace {

const char usage[] =
    "usage: teller [--plain] [--kiosk] [--idle-timeout SECONDS]\n"
    "              [--pin-delay-ms MILLISECONDS]\n"
    "       teller --help | --version\n";

// Each line within 80 columns; the refusal codes come from refusal.h.
const char details_before_codes[] =
    "\n"
    "A teller machine's front end for the TERV account store. On a terminal that\n"
    "can show it (46x20 at least), it draws a full screen: type the PIN (shown as\n"
    "*), then choose from the menu. On a terminal that cannot (TERM unset, dumb,\n"
    "or unknown to terminfo), and with --plain, it asks line by line instead,\n"
    "with the same menu; the PIN is not echoed.\n"
    "\n"
    "Sample customers of a fresh table:\n"
    "  Oms Tulve   PIN 29058\n"
    "  Ilva Perek  PIN 80617\n"
    "The table goes back to these when its last holder ends; terv-hold(1) keeps\n"
    "it, and the teller asks before it ends as the last holder.\n"
    "\n"
    "When standard input is not a terminal, it reads one command a line from it\n"
    "and writes the answers to standard output, each written at once:\n"
    "  pin NNNNN                start a customer session: welcome FIRST LAST\n"
    "  balance                  checking TEXT, then savings TEXT\n"
    "  deposit ACCOUNT AMOUNT   ACCOUNT is checking or savings;\n"
    "  withdraw ACCOUNT AMOUNT  these answer with both balance lines\n"
    "  transfer FROM TO AMOUNT\n"
    "  receipt                  receipt N, then the session's N transactions\n"
    "  status                   no session, or session FIRST LAST; then\n"
    "                           last-holder yes or no: whether quit loses the\n"
    "                           balances\n"
    "  eject                    end the customer's session: goodbye FIRST LAST\n"
    "  help                     help N, then N lines listing the commands\n"
    "  quit                     end the teller: bye (so does the end of input)\n"
    "Every line gets an answer. A command that cannot be done is answered by one\n"
    "line 'refused: CODE TEXT' and changes nothing; 'error: in-doubt TEXT' says\n"
    "the teller cannot tell whether an update was made. The codes:\n";

// The numbers in this text are written by hand: the defaults 60 and 2000 stand in options.h, and
// the limit of 32 times follows from delay_for in pin_guard.cpp. A change there needs one here
// too.
const char details_after_codes[] =
    "Spaces around a line are ignored; words are separated by one space. An AMOUNT\n"
    "is digits with at most one full stop and two decimals, greater than zero (12,\n"
    "12.5, 12.50); a balance holds at most 99999.99.\n"
    "\n"
    "  --plain                    on a terminal, ask line by line: no full screen\n"
    "  --kiosk                    at a machine in a public place: no way out for\n"
    "                             the customer; the teller ends on SIGTERM or SIGHUP\n"
    "  --idle-timeout SECONDS     end a customer session after this long without a\n"
    "                             key (default 60)\n"
    "  --pin-delay-ms MS          after three wrong PINs within an hour (in all the\n"
    "                             user's tellers, kept across restarts; a right PIN\n"
    "                             does not undo them) the next try waits this long,\n"
    "                             each further one twice as long up to 32 times\n"
    "                             (default 2000)\n"
    "  --help                     this text\n"
    "  --version                  the teller's version\n"
    "\n"
    "Exit status:\n"
    "  0  a normal end: quit, the end of input, Ctrl-C or a stop signal on a\n"
    "     terminal, or the reader of the answers went away (the teller then says\n"
    "     on stderr what it did); --help and --version\n"
    "  1  TERV cannot be loaded; the answers, the help, the screen or the\n"
    "     terminal cannot be written, or the commands or the terminal cannot be\n"
    "     read; no terminal can be opened to draw on, or the screen cannot be\n"
    "     started on it\n"
    "  2  a usage error; standard input or standard output is closed\n";

// Whole decimal numbers from 1 to max; no sign, no spaces.
bool parse_count(const char* text, long max, long* value) {
    // v is at most max before each step, so with the largest max used here, 600000, v * 10 + 9 is
    // at most 6000009 and fits even a 32-bit long.
    long v = 0;
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        // Checked at each digit, not after the loop, so a long run of digits is refused before v
        // can overflow. With max 86400, "86401" gets as far as 8640 and is refused at its last
        // digit.
        if (v > max) return false;
    }
    *value = v;
    // Zero is refused only here, after *value has been set; leading zeros are accepted, so "007"
    // gives 7.
    return v >= 1;
}

bool write_all(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        // write may take only part of the text, so text and left move on by what was taken until
        // nothing is left. A call interrupted by a signal is repeated; any other failure, or a
        // write of nothing, gives false.
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool print_version(int fd) {
    return write_all(fd, "teller (TERV) " TERV_VERSION "\n");
}

bool print_usage(bool full, int fd) {
    if (!write_all(fd, usage)) return false;
    if (!full) return true;
    if (!write_all(fd, details_before_codes)) return false;
    for (size_t i = 0; i < code_spelling_count; ++i) {
        char line[96];
        // The word is padded to 18 columns so that the meanings line up. snprintf keeps at most 95
        // characters, newline included, which leaves 73 for the meaning; a longer one would be cut
        // and lose its newline.
        snprintf(line, sizeof line, "  %-18s %s\n", code_spellings[i].word, code_spellings[i].meaning);
        if (!write_all(fd, line)) return false;
    }
    return write_all(fd, details_after_codes);
}

// A repeated option takes its last value. --help and --version only set a flag, so a bad argument
// after them is still a usage error. On false, options may already hold what came before the bad
// argument.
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
        } else if ((strcmp(arg, "--idle-timeout") == 0 || strcmp(arg, "--pin-delay-ms") == 0) &&
                   i + 1 == argc) {
            // Tested before the two branches that read argv[++i], which can then count on a
            // further argument being there.
            fprintf(stderr, "teller: %s needs a value\n", arg);
            return false;
        } else if (strcmp(arg, "--idle-timeout") == 0) {
            // The next argument is taken as the value whatever it looks like: in "--idle-timeout
            // --plain", parse_count refuses "--plain" at its first character.
            if (!parse_count(argv[++i], 86400, &value)) {
                fprintf(stderr, "teller: --idle-timeout takes 1 to 86400 seconds\n");
                return false;
            }
            options->idle_timeout = std::chrono::seconds(value);
        } else if (strcmp(arg, "--pin-delay-ms") == 0) {
            if (!parse_count(argv[++i], 600000, &value)) {
                fprintf(stderr, "teller: --pin-delay-ms takes 1 to 600000 milliseconds\n");
                return false;
            }
            options->pin_delay = std::chrono::milliseconds(value);
        } else if (arg[0] == '-' && printable(arg) == arg && strlen(arg) <= 40) {
            // An option is named; a PIN is digits, and never starts with '-'.
            fprintf(stderr, "teller: unknown option '%s'\n", arg);
            return false;
        } else {
            // Not echoed: a mistaken argument may be a PIN.
            fprintf(stderr, "teller: unexpected argument, not shown (the teller takes no PIN "
                            "on\nthe command line)\n");
            return false;
        }
    }
    return true;
}

}  // namespace teller
