// Logging a customer in by PIN, one way for every front end: the PIN's form
// checked, the wrong-PIN wait served and the PIN tried under the shared
// wrong-PIN state (pin_guard.h: two tellers cannot each try a PIN in one
// waiting window), and a PIN that found nobody told apart from a table that
// cannot be had. Each front end says the outcome in its own words; the
// outcome never holds the PIN.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pin_guard.h"
#include "session.h"

namespace teller {

enum class LoginResult {
    welcome,            // the session is started
    session_open,       // a session was open already; nothing tried
    bad_pin,            // not a PIN's form; nothing tried or counted
    wrong_pin,          // nobody has that PIN; counted
    busy,               // another teller kept the wrong-PIN state held; nothing tried
    cancelled,          // keep_waiting said no during the wait; nothing tried
    store_unavailable,  // the table cannot be had (counted like a wrong PIN)
};

struct Login {
    LoginResult result = LoginResult::wrong_pin;
    int wrong_in_a_row = 0;  // wrong_pin: wrong PINs in a row in all the user's tellers
    std::chrono::milliseconds next_wait{0};  // wrong_pin: what the next try waits, from now
    std::string unusable;                    // store_unavailable: why, in one line
};

Login log_in(Session& session, PinGuard& guard, std::string_view pin,
             const std::function<bool()>& keep_waiting = {});

// A refused login as the scripted and the line mode say it: the protocol's
// code word (session-open, bad-pin, wrong-pin, busy, cancelled,
// store-unavailable) and the reason, e.g. "wrong PIN; 4 in a row, so the
// next try waits 4 s".
const char* refusal_code(LoginResult result);
std::string refusal_text(const Login& login);

}  // namespace teller
