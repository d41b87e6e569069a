// Keys as the screen sees them. ncurses knows only the sequences that the
// terminal's terminfo entry names; the rest arrive as Esc followed by bytes,
// which read naively would be Esc (ending a step or a session) and then
// stray characters. read_key reads such sequences whole:
//
//   ESC O p .. ESC O y   the number pad's digits in keypad mode  -> '0'..'9'
//   ESC O n, ESC O M     its full stop and its Enter             -> '.', '\n'
//   ESC O A..D, ESC [ A..D  the arrows                          -> KEY_UP ...
//   ESC [ H F, ESC O H F, ESC [ 1~ 4~ 7~ 8~  Home and End      -> KEY_HOME, KEY_END
//   ESC [ 5~, ESC [ 6~   Page Up and Page Down                   -> KEY_PPAGE, KEY_NPAGE
//   ESC [ ... final      any other CSI sequence (F-keys)        -> key_ignored
//   ESC x                an Alt-key                              -> key_ignored
//   ESC alone            Esc                                     -> key_escape
//
// A character of more than one UTF-8 byte comes back as one key_foreign.
#pragma once

namespace teller {

constexpr int key_ctrl_c = 3, key_escape = 27, key_enter = '\n';
// Not ncurses key codes (those are below 01000 and KEY_MAX is 0777).
constexpr int key_ignored = 0x10000;  // a key that means nothing to the teller
constexpr int key_foreign = 0x10001;  // a character outside ASCII (such as a full-width digit)

// The next key, waiting at most wait_ms for it (0: only what is there);
// ERR when none came. KEY_RESIZE, the arrows, KEY_BACKSPACE, KEY_HOME,
// KEY_END, KEY_PPAGE and KEY_NPAGE come back as they are; Enter, Return and the number pad's
// Enter as key_enter; other special keys as key_ignored.
int read_key(int wait_ms);

}  // namespace teller
