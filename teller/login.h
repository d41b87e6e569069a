// Logging a customer in by PIN, one way for every front end: the PIN's form
// checked, the store made sure of (this teller holds the table and shares
// the wrong-PIN count of the user's tellers), the wrong-PIN wait served and
// the PIN tried under the shared wrong-PIN state (pin_guard.h: two tellers
// cannot each try a PIN in one waiting window). A PIN is called wrong only
// when it was looked up in the table and found nobody; a store that cannot
// be used is said to be that, and nothing is counted. Each front end says
// the outcome in its own words; the outcome never holds the PIN.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pin_guard.h"
#include "refusal.h"
#include "session.h"

namespace teller {

enum class LoginResult {
    welcome,            // the session is started
    session_open,       // a session was open already; nothing tried
    bad_pin,            // not a PIN's form; nothing tried or counted
    wrong_pin,          // nobody has that PIN; counted
    busy,               // another teller kept the wrong-PIN state held; nothing tried
    cancelled,          // keep_waiting said no during the wait; nothing tried
    store_unavailable,  // the table cannot be had; nothing tried or counted
};

struct Login {
    LoginResult result = LoginResult::wrong_pin;
    int wrong_recently = 0;  // wrong_pin: wrong PINs of the last hour in all the user's tellers
    std::chrono::milliseconds next_wait{0};  // wrong_pin: what the next try waits, from now
    std::string unusable;                    // store_unavailable: why, in one line
};

Login log_in(Session& session, PinGuard& guard, std::string_view pin,
             const std::function<bool()>& keep_waiting = {});

// A refused login as the scripted and the line mode say it: the code and
// the reason, e.g. "wrong PIN; 4 in the last hour, so the next try waits 4 s".
Code refusal_code(LoginResult result);
std::string refusal_text(const Login& login);

}  // namespace teller
