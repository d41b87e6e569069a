#include "screen_keys.h"

#include <curses.h>

#include <string>

namespace teller {

namespace {

// The bytes of one sequence are written together, so what follows Esc is
// there at once; a person takes far longer to press a second key.
constexpr int sequence_wait_ms = 50;

int next_byte() {
    timeout(sequence_wait_ms);
    return getch();
}

// After ESC O: the number pad in keypad mode, or an arrow.
int ss3_key(int ch) {
    if (ch >= 'p' && ch <= 'y') return '0' + (ch - 'p');
    switch (ch) {
        case 'M': return key_enter;
        case 'n': return '.';
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'H': return KEY_HOME;
        case 'F': return KEY_END;
        default: return key_ignored;  // the number pad's + - * / and the rest
    }
}

// After ESC [: parameters and a final byte. The plain arrows, Home and End
// (ESC [ H, ESC [ F, ESC [ 1~ ESC [ 4~ ESC [ 7~ ESC [ 8~) and the page keys
// (ESC [ 5~, ESC [ 6~) mean something; with modifiers (";5") nothing.
int csi_key() {
    int ch = next_byte();
    std::string params;
    while (ch != ERR && !(ch >= 0x40 && ch <= 0x7e) && params.size() < 16) {
        params.push_back(static_cast<char>(ch));
        ch = next_byte();
    }
    if (ch == '~') {
        if (params == "5") return KEY_PPAGE;
        if (params == "6") return KEY_NPAGE;
        if (params == "1" || params == "7") return KEY_HOME;
        if (params == "4" || params == "8") return KEY_END;
        return key_ignored;
    }
    if (!params.empty()) return key_ignored;
    switch (ch) {
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'H': return KEY_HOME;
        case 'F': return KEY_END;
        default: return key_ignored;
    }
}

// The continuation bytes of a UTF-8 character whose first byte was lead.
void skip_continuation(int lead) {
    int more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    for (; more > 0; --more) {
        int ch = next_byte();
        if (ch == ERR) return;
        if ((ch & 0xc0) != 0x80) {
            ungetch(ch);
            return;
        }
    }
}

int escape_key() {
    int ch = next_byte();
    if (ch == ERR || ch == key_escape) return key_escape;
    if (ch == 'O') {
        int last = next_byte();
        return last == ERR ? key_ignored : ss3_key(last);  // Alt-O alone is nothing too
    }
    if (ch == '[') return csi_key();
    if (ch >= 0x80) skip_continuation(ch);
    return key_ignored;  // an Alt-key
}

// The keys of the number pad that terminfo names (xterm's, with NumLock off).
int keypad_key(int ch) {
    switch (ch) {
        case KEY_A1: return '7';
        case KEY_A3: return '9';
        case KEY_B2: return '5';
        case KEY_C1: return '1';
        case KEY_C3: return '3';
        case KEY_ENTER: return key_enter;
        case KEY_UP: case KEY_DOWN: case KEY_LEFT: case KEY_RIGHT:
        case KEY_RESIZE: case KEY_BACKSPACE:
        case KEY_NPAGE: case KEY_PPAGE: case KEY_HOME: case KEY_END:
            return ch;
        default: return key_ignored;
    }
}

}  // namespace

int read_key(int wait_ms) {
    timeout(wait_ms);
    int ch = getch();
    if (ch == ERR) return ERR;
    if (ch == key_escape) return escape_key();
    if (ch == '\r') return key_enter;
    if (ch == 127 || ch == 8) return KEY_BACKSPACE;
    if (ch >= KEY_MIN) return keypad_key(ch);
    if (ch >= 0x80) {
        skip_continuation(ch);
        return key_foreign;
    }
    return ch;
}

}  // namespace teller
