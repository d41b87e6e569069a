// The answers a transaction or a command can get besides success, one list
// for every front end: each has a code word that scripts act on (stable;
// "refused: CODE TEXT" in the scripted protocol), and a line of meaning for
// the help text and the manual page. A new code is added here alone.
#pragma once

#include <cstddef>

namespace teller {

enum class Code {
    none,  // done: no refusal
    unknown_command,
    usage,
    no_session,
    session_open,
    bad_pin,
    wrong_pin,
    bad_amount,
    bad_account,
    not_enough,
    over_limit,
    unusable_balance,
    busy,
    cancelled,
    store_unavailable,
    in_doubt,  // no refusal: the teller cannot tell whether an update was made
};

struct CodeSpelling {
    Code code;
    const char* word;     // "not-enough"
    const char* meaning;  // one line, for --help and the manual page
};

// Every code but none, in the order above.
extern const CodeSpelling code_spellings[];
extern const size_t code_spelling_count;

// The code word; "" for none.
const char* code_word(Code code);

}  // namespace teller
