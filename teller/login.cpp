#include "login.h"

namespace teller {

Login log_in(Session& session, PinGuard& guard, std::string_view pin,
             const std::function<bool()>& keep_waiting) {
    Login login;
    if (session.active()) {
        login.result = LoginResult::session_open;
        return login;
    }
    if (!Session::is_pin_form(pin)) {
        login.result = LoginResult::bad_pin;
        return login;
    }
    // Without the table a PIN cannot be looked up, and without the shared
    // count a wrong one would count in this teller alone.
    if (!session.store_ready(&login.unusable)) {
        login.result = LoginResult::store_unavailable;
        return login;
    }
    guard.share_through(session.lock_file());
    // The table is held, so the PIN is looked up in it. Not asked again
    // after a miss: a look that fails (short of descriptors, as a guesser
    // can arrange) must not turn a counted guess into an uncounted one.
    auto try_pin = [&] {
        return session.start(pin) ? PinGuard::Pin::right : PinGuard::Pin::wrong;
    };
    switch (guard.attempt(try_pin, keep_waiting)) {
        case PinGuard::Try::right: login.result = LoginResult::welcome; return login;
        case PinGuard::Try::busy: login.result = LoginResult::busy; return login;
        case PinGuard::Try::given_up: login.result = LoginResult::cancelled; return login;
        case PinGuard::Try::unavailable: login.result = LoginResult::store_unavailable; return login;
        case PinGuard::Try::wrong: break;
    }
    login.result = LoginResult::wrong_pin;
    login.wrong_recently = guard.wrong_recently();
    login.next_wait = guard.next_delay();
    return login;
}

Code refusal_code(LoginResult result) {
    switch (result) {
        case LoginResult::welcome: return Code::none;
        case LoginResult::session_open: return Code::session_open;
        case LoginResult::bad_pin: return Code::bad_pin;
        case LoginResult::wrong_pin: return Code::wrong_pin;
        case LoginResult::busy: return Code::busy;
        case LoginResult::cancelled: return Code::cancelled;
        case LoginResult::store_unavailable: return Code::store_unavailable;
    }
    return Code::none;
}

std::string refusal_text(const Login& login) {
    switch (login.result) {
        case LoginResult::welcome: return "welcome";
        case LoginResult::session_open: return "a customer session is open; eject it first";
        case LoginResult::bad_pin: return "a PIN is one to five digits";
        case LoginResult::busy: return "another teller keeps the PIN tries held; try again";
        case LoginResult::cancelled:
            return "given up while waiting after wrong PINs; the PIN was not tried";
        case LoginResult::store_unavailable:
            return "the account store cannot be used now: " + login.unusable;
        case LoginResult::wrong_pin: break;
    }
    if (login.wrong_recently < 3) return "wrong PIN";
    char buf[32];
    return "wrong PIN; " + std::to_string(login.wrong_recently) +
           " in the last hour, so the next try waits " +
           describe_wait(login.next_wait, buf, sizeof buf);
}

}  // namespace teller
