/*
 * Keeps the wording of the refusal codes in one constant table, which code_word searches by code
 * and other files can walk with the exported count.
 */
#include "refusal.h"

namespace teller {

// Rows are matched by their code field, not by position; a code left out still compiles, but
// code_word then gives "" for it.
const CodeSpelling code_spellings[] = {
    {Code::unknown_command, "unknown-command", "no such command, or an empty line"},
    {Code::usage, "usage", "the command's words are wrong, or the line is too long"},
    {Code::no_session, "no-session", "the command needs a customer session"},
    {Code::session_open, "session-open", "a customer session is open; eject it first"},
    {Code::bad_pin, "bad-pin", "not one to five digits; not tried, not counted"},
    {Code::wrong_pin, "wrong-pin", "nobody has that PIN; counted as a wrong PIN"},
    {Code::bad_amount, "bad-amount", "not an amount of money the teller takes"},
    {Code::bad_account, "bad-account", "not checking or savings, or a transfer to itself"},
    {Code::not_enough, "not-enough", "the account holds less than the amount"},
    {Code::over_limit, "over-limit", "the new balance would be above 99999.99"},
    {Code::unusable_balance, "unusable-balance", "the stored balance is no amount"},
    {Code::busy, "busy", "another teller or program holds what is needed; try again"},
    {Code::cancelled, "cancelled", "given up while waiting; nothing was done"},
    {Code::store_unavailable, "store-unavailable",
     "the account store cannot be used now; no PIN tried"},
    {Code::in_doubt, "in-doubt", "not known whether the update was made (error: line)"},
};
// Counted here because the header declares the array without a size, so sizeof works only after
// the initializer; the 15 rows give 15.
const size_t code_spelling_count = sizeof code_spellings / sizeof code_spellings[0];

const char* code_word(Code code) {
    for (const CodeSpelling& s : code_spellings)
        if (s.code == code) return s.word;
    // Reached for none or a code without a row; the result is never null.
    return "";
}

}  // namespace teller
