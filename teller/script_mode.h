// The teller without a terminal: one command a line from standard input,
// answers on standard output. The protocol (README.md, "Scripted protocol"):
//   - every line read gets at least one line of answer, written at once;
//   - an answer that refuses is one line, "refused: CODE TEXT" (session.h
//     lists the codes; here also unknown-command and usage); one that cannot
//     tell whether an update was made is one line, "error: in-doubt TEXT";
//   - answers of variable length (help, receipt) start with a line whose
//     last word is the number of lines that follow;
//   - spaces and tabs around a line are ignored; words are separated by one
//     space; nothing of a line is ever repeated back (it may hold a PIN).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pin_guard.h"
#include "session.h"

namespace teller {

class ScriptCommands {
public:
    ScriptCommands(Session& session, PinGuard& guard) : session_(session), guard_(guard) {}
    // The answer to one line (without its newline), every line of it ending
    // in a newline; never empty. *quit is set by `quit`.
    std::string answer(std::string_view line, bool* quit);
    // What this run has done, one line per transaction, for when the reader
    // of the answers has gone away before reading them.
    const std::vector<std::string>& done() const { return done_; }

private:
    std::string pin(std::string_view pin);
    std::string account_command(const std::string_view* words, size_t count);
    std::string transaction(const Outcome& o);
    std::string receipt() const;
    Session& session_;
    PinGuard& guard_;
    std::vector<std::string> done_;
};

// Runs commands from fd 0 until quit or end of input. Returns the exit code:
// 0, also when the reader of the answers has gone away (the teller then
// stops at once, doing no further commands, and writes to stderr how many
// commands it did and what they changed), or 1 when input or output fails.
int run_script(Session& session, PinGuard& guard);

}  // namespace teller
