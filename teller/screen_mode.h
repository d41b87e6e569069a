// The teller on a terminal: a full-screen interface drawn with ncurses.
#pragma once

#include "options.h"
#include "pin_guard.h"
#include "session.h"

namespace teller {

// Runs until Ctrl-C (or SIGINT, SIGTERM, SIGHUP; with options.kiosk only
// SIGTERM or SIGHUP); returns the exit code: 0, or 1 (with a message on
// stderr) when there is no terminal or it cannot show the screen (no
// terminfo entry, or one without cursor addressing, as TERM=dumb), in which
// case no key has been read.
int run_screen(Session& session, PinGuard& guard, const Options& options);

}  // namespace teller
