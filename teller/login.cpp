#include "login.h"

#include "table_check.h"

namespace teller {

namespace {

Outcome refused(const char* code, std::string why) {
    Outcome o;
    o.code = code;
    o.message = std::move(why);
    return o;
}

}  // namespace

Outcome log_in(Session& session, PinGuard& guard, std::string_view pin,
               const std::function<bool()>& keep_waiting) {
    if (session.active()) return refused("session-open", "a customer session is open; eject it first");
    if (!Session::is_pin_form(pin)) return refused("bad-pin", "a PIN is one to five digits");
    PinGuard::Try tried = guard.attempt([&] { return session.start(pin); }, keep_waiting);
    if (tried == PinGuard::Try::busy)
        return refused("busy", "another teller keeps the PIN tries held; try again");
    if (tried == PinGuard::Try::given_up)
        return refused("cancelled", "given up while waiting after wrong PINs; the PIN was not tried");
    if (tried == PinGuard::Try::right) {
        Outcome o;
        o.ok = true;
        o.message = "welcome";
        return o;
    }
    // Counted like a wrong PIN all the same: looking must not undo the wait.
    std::string unusable;
    if (table_cannot_be_had(&unusable))
        return refused("store-unavailable", "the account store cannot be used now: " + unusable);
    if (guard.wrong_in_a_row() < 3) return refused("wrong-pin", "wrong PIN");
    char buf[32];
    return refused("wrong-pin", "wrong PIN; " + std::to_string(guard.wrong_in_a_row()) +
                                    " in a row, so the next try waits " +
                                    describe_wait(guard.next_delay(), buf, sizeof buf));
}

}  // namespace teller
