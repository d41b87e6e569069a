#include "options.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace teller {

namespace {

const char usage[] =
    "usage: teller [--idle-timeout SECONDS] [--pin-delay-ms MILLISECONDS]\n"
    "       teller --help\n";

const char details[] =
    "\n"
    "A teller machine's front end for the TERV account store. On a terminal it\n"
    "shows a full screen: type the PIN (shown as *), then choose from the menu.\n"
    "Ctrl-C ends the teller.\n"
    "\n"
    "Otherwise it reads one command a line from standard input and writes the\n"
    "answers to standard output, each flushed at once:\n"
    "  pin NNNNN                       start a customer session: welcome FIRST LAST\n"
    "  balance                         checking TEXT and savings TEXT\n"
    "  deposit ACCOUNT AMOUNT          ACCOUNT is checking or savings;\n"
    "  withdraw ACCOUNT AMOUNT         these answer with both balance lines\n"
    "  transfer FROM TO AMOUNT\n"
    "  eject                           end the customer's session: goodbye FIRST LAST\n"
    "  quit                            end the teller (so does the end of input)\n"
    "A command that cannot be done is answered by one line starting 'refused:'\n"
    "and changes nothing. Words are separated by one space; empty lines are\n"
    "skipped. An AMOUNT is digits with at most one full stop and two decimals,\n"
    "greater than zero (12, 12.5, 12.50); a balance holds at most 99999.99.\n"
    "\n"
    "  --idle-timeout SECONDS     end a customer session on the screen after this\n"
    "                             long without a key (default 60)\n"
    "  --pin-delay-ms MS          after three wrong PINs in a row the next try waits\n"
    "                             this long, each further one twice as long up to\n"
    "                             32 times (default 2000)\n"
    "\n"
    "Exit status: 0 at a normal end, 1 when TERV cannot be loaded, 2 on a usage error.\n";

// Whole decimal numbers from 1 to max; no sign, no spaces.
bool parse_count(const char* text, long max, long* value) {
    long v = 0;
    if (*text == 0) return false;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        if (v > max) return false;
    }
    *value = v;
    return v >= 1;
}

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

void print_usage(bool full, int fd) {
    write_all(fd, usage);
    if (full) write_all(fd, details);
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        long value = 0;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            options->help = true;
        } else if (strcmp(arg, "--idle-timeout") == 0 && i + 1 < argc) {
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
