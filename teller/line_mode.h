// The teller on a terminal that cannot show the screen (TERM unset, dumb,
// or unknown to terminfo), or with --plain: it asks line by line, for screen
// readers and an editor's shell. The same transactions as the screen; the
// PIN is read with echo off; nothing is drawn that could act on keys unseen.
#pragma once

#include <string>

#include "options.h"
#include "pin_guard.h"
#include "session.h"

namespace teller {

// Runs until the end of input, Ctrl-C (not with --kiosk), SIGTERM or
// SIGHUP; returns the exit code (1 when the terminal cannot be written or
// read). `why` says why there is no screen, for the first line.
int run_lines(Session& session, PinGuard& guard, const Options& options, const std::string& why);

}  // namespace teller
