/*
 * Loads the terminal's terminfo entry, looks up its cursor movement string and frees the entry
 * again before answering.
 */
#include "terminal_check.h"

#include <curses.h>
#include <stdlib.h>
#include <term.h>

#include "printable.h"

namespace teller {

bool terminal_shows_screen(int fd, std::string* why) {
    const char* term = getenv("TERM");
    if (term == nullptr || *term == 0) {
        *why = "TERM is not set";
        return false;
    }
    const std::string name = "TERM=" + printable(term);
    // Given a place for the error, setupterm returns instead of printing a message and exiting.
    int error = 0;
    if (setupterm(nullptr, fd, &error) != OK) {
        *why = error == -1 ? "no terminfo database" : name + " is unknown to terminfo";
        return false;
    }
    char cup[] = "cup";
    const char* move = tigetstr(cup);
    // tigetstr returns null for an absent capability and -1 for a name that is not a string
    // capability.
    bool can_move = move != nullptr && move != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    if (!can_move) *why = name + " cannot move the cursor";
    return can_move;
}

}  // namespace teller
