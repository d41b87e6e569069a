// Whether the terminal can show the teller's screen, asked of terminfo
// before anything is drawn: a terminal without cursor addressing would show
// a broken screen that still acts on keys.
#pragma once

#include <string>

namespace teller {

// True when TERM names a terminfo entry with cursor addressing; otherwise
// false with the reason (for the line mode's first line) in *why.
bool terminal_shows_screen(int fd, std::string* why);

}  // namespace teller
