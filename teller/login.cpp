/*
 * Turns one PIN entry into a Login value and, for refusals, into words. log_in makes two checks
 * that leave the wrong-PIN state untouched, then hands the session start to the guard, which
 * waits, locks, tries and records. Only after a failed try does it ask whether the table is to
 * blame. refusal_code and refusal_text work from the outcome alone and touch neither the session
 * nor the guard.
 */
#include "login.h"

#include "table_check.h"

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
    // session.start runs inside attempt, so it is reached only once the wait is over, and its
    // false return is already counted when the switch sees Try::wrong.
    switch (guard.attempt([&] { return session.start(pin); }, keep_waiting)) {
        case PinGuard::Try::right: login.result = LoginResult::welcome; return login;
        case PinGuard::Try::busy: login.result = LoginResult::busy; return login;
        case PinGuard::Try::given_up: login.result = LoginResult::cancelled; return login;
        case PinGuard::Try::wrong: break;
    }
    // Counted like a wrong PIN all the same: looking must not undo the wait.
    if (table_cannot_be_had(&login.unusable)) {
        login.result = LoginResult::store_unavailable;
        return login;
    }
    login.result = LoginResult::wrong_pin;
    // Both read what attempt has just left in the guard, the new wrong PIN included.
    login.wrong_in_a_row = guard.wrong_in_a_row();
    login.next_wait = guard.next_delay();
    return login;
}

const char* refusal_code(LoginResult result) {
    switch (result) {
        case LoginResult::welcome: return "";
        case LoginResult::session_open: return "session-open";
        case LoginResult::bad_pin: return "bad-pin";
        case LoginResult::wrong_pin: return "wrong-pin";
        case LoginResult::busy: return "busy";
        case LoginResult::cancelled: return "cancelled";
        case LoginResult::store_unavailable: return "store-unavailable";
    }
    return "";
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
    // Three is also where PinGuard::next_delay stops being zero, so a wait is named only when
    // there is one; keep the two in step.
    if (login.wrong_in_a_row < 3) return "wrong PIN";
    char buf[32];
    return "wrong PIN; " + std::to_string(login.wrong_in_a_row) +
           " in a row, so the next try waits " +
           describe_wait(login.next_wait, buf, sizeof buf);
}

}  // namespace teller
