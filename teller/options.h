// The teller's command line. It takes no PIN and no other secret: other
// users can read a process's arguments and environment.
#pragma once

#include <chrono>

namespace teller {

struct Options {
    std::chrono::seconds idle_timeout{60};       // a customer session idle this long ends
    std::chrono::milliseconds pin_delay{2000};   // first wait after three wrong PINs
    bool help = false;
    bool version = false;  // --version
    bool plain = false;    // --plain: line mode on a terminal, no full screen
    bool kiosk = false;    // --kiosk: no way out for the customer; ends on SIGTERM or SIGHUP
};

// Parses argv; false (with a message on stderr) on a usage error.
bool parse_options(int argc, char** argv, Options* options);
// The usage (with full, the whole help) on fd; false when it cannot be written.
bool print_usage(bool full, int fd);
// "teller (TERV) VERSION", the project's version; false when it cannot be written.
bool print_version(int fd);

}  // namespace teller
