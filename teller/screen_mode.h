// The teller on a terminal: a full-screen interface drawn with ncurses.
#pragma once

#include "options.h"
#include "pin_guard.h"
#include "session.h"

namespace teller {

// Runs until Ctrl-C (or SIGINT, SIGTERM, SIGHUP); returns the exit code.
int run_screen(Session& session, PinGuard& guard, const Options& options);

}  // namespace teller
