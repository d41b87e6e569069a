// terv-hold: keeps the user's TERV table, and so its balances, while no
// teller runs. It loads TERV, attaches to the table and waits, doing
// nothing, until SIGTERM, SIGINT or SIGHUP; terv-stat lists it among the
// holders. Run it for the bank's opening hours (a systemd user unit,
// terv-hold.service, does that). When it was the last holder, it says on
// its way out that the balances go back to the sample values.
#include <signal.h>

#include <initializer_list>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "atm_link.h"
#include "held_table.h"
#include "last_holder.h"
#include "standard_streams.h"
#include "table_check.h"

namespace {

const char usage[] = "usage: terv-hold\n       terv-hold --help | --version\n";
const char details[] =
    "\n"
    "Keeps the user's TERV account table held, so that the balances stored in it\n"
    "live on while no teller runs (the table goes back to the sample values when\n"
    "its last holder ends). Ends on SIGTERM, SIGINT or SIGHUP. terv-stat lists it\n"
    "among the holders. As a systemd user service:\n"
    "  systemctl --user enable --now terv-hold\n"
    "\n"
    "Exit status: 0 when ended by a signal, --help and --version; 1 when TERV\n"
    "cannot be loaded or the table cannot be had (the reason on stderr), or\n"
    "the help cannot be written; 2 a usage error, or standard input or output\n"
    "closed.\n";

// A usage error names the first word it cannot take.
int refuse(const char* what, const char* word) {
    fprintf(stderr, "terv-hold: %s '%s'\n%s", what, word, usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!teller::standard_streams_open("terv-hold")) return 2;
    if (argc >= 2) {
        const char* arg = argv[1];
        const bool help = strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
        const bool version = strcmp(arg, "--version") == 0;
        if (!help && !version)
            return refuse(arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
        if (argc > 2) return refuse("unexpected argument", argv[2]);
        if (help) {
            fputs(usage, stdout);
            fputs(details, stdout);
        } else {
            puts("terv-hold (TERV) " TERV_VERSION);
        }
        if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
        fprintf(stderr, "terv-hold: cannot write the %s: %s\n", help ? "help" : "version",
                strerror(errno));
        return 1;
    }
    // Blocked before the table is held, taken by sigwait: no handler runs.
    sigset_t ends;
    sigemptyset(&ends);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, sig);
    sigprocmask(SIG_BLOCK, &ends, nullptr);

    std::string why;
    teller::AtmLink atm;
    if (!atm.open(&why)) {
        fprintf(stderr, "terv-hold: cannot load TERV: %s\n", why.c_str());
        return 1;
    }
    if (teller::held_table_place() == terv::PlaceKind::none) {
        if (!teller::table_cannot_be_had(&why)) why = "this process cannot reach it";
        fprintf(stderr, "terv-hold: the table cannot be had: %s\n", why.c_str());
        return 1;
    }
    printf("terv-hold: holding the table; SIGTERM ends it\n");
    fflush(stdout);
    int sig = 0;
    while (sigwait(&ends, &sig) != 0) {
    }
    if (teller::table_holders() == teller::Holders::last)
        fprintf(stderr, "terv-hold: ended by SIG%s as the last holder: the balances go back to "
                        "the sample values\n", sigabbrev_np(sig));
    return 0;
}
