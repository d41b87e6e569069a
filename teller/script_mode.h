// The teller without a terminal: one command a line from standard input,
// answers on standard output (options.cpp lists the commands).
#pragma once

#include <string>
#include <string_view>

#include "pin_guard.h"
#include "session.h"

namespace teller {

class ScriptCommands {
public:
    ScriptCommands(Session& session, PinGuard& guard) : session_(session), guard_(guard) {}
    // The answer to one line (without its newline), every line of it ending
    // in a newline; empty for an empty line. *quit is set by `quit`.
    std::string answer(std::string_view line, bool* quit);

private:
    std::string pin(std::string_view pin);
    std::string account_command(const std::string_view* words, size_t count);
    Session& session_;
    PinGuard& guard_;
};

// Runs commands from fd 0 until quit or end of input. Returns the exit code:
// 0, also when the reader of the answers has gone away (the teller then
// stops at once, doing no further commands), or 1 when input or output fails.
int run_script(Session& session, PinGuard& guard);

}  // namespace teller
