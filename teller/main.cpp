// teller: the front end a person uses at the machine. It loads TERV by
// module name, keeps the shared table for as long as it runs, and serves one
// customer session at a time: on a terminal with a full screen, or line by
// line where the terminal cannot show it (and with --plain); otherwise one
// command a line (script_mode.h).
#include <signal.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "atm_link.h"
#include "customer_lock.h"
#include "line_mode.h"
#include "options.h"
#include "pin_guard.h"
#include "screen_mode.h"
#include "script_mode.h"
#include "session.h"
#include "standard_streams.h"
#include "terminal_check.h"

int main(int argc, char** argv) {
    if (!teller::standard_streams_open("teller")) return 2;
    teller::Options options;
    if (!teller::parse_options(argc, argv, &options)) {
        teller::print_usage(false, 2);
        return 2;
    }
    if (options.help || options.version) {
        if (options.help ? teller::print_usage(true, 1) : teller::print_version(1)) return 0;
        fprintf(stderr, "teller: cannot write the %s: %s\n", options.help ? "help" : "version",
                strerror(errno));
        return 1;
    }
    // A reader of the answers that goes away shows up as EPIPE from write.
    signal(SIGPIPE, SIG_IGN);

    std::string why;
    teller::AtmLink atm;
    if (!atm.open(&why)) {
        fprintf(stderr,
                "teller: cannot load TERV: %s (install TERV, or set LD_LIBRARY_PATH to the "
                "directory that holds libterv.so.1)\n",
                why.c_str());
        return 1;
    }
    // A lock file that cannot be had now is tried again at every PIN; until
    // then every PIN is refused, untried (login.h).
    teller::CustomerLocks locks;
    locks.open(&why);
    teller::Session session(atm, locks);
    teller::PinGuard guard(options.pin_delay);
    guard.share_through(locks.file());  // the wrong-PIN count outlives this teller
    if (isatty(0)) {
        // Asked before anything is drawn: a screen the terminal cannot show
        // would still act on keys.
        std::string no_screen = options.plain ? "--plain" : "";
        if (options.plain || !teller::terminal_shows_screen(isatty(1) ? 1 : 0, &no_screen))
            return teller::run_lines(session, guard, options, no_screen);
        return teller::run_screen(session, guard, options);
    }
    return teller::run_script(session, guard);
}
