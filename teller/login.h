// Logging a customer in by PIN, one way for the scripted and the line mode:
// the PIN's form checked, the wrong-PIN wait served (pin_guard.h), the PIN
// tried, and a PIN that found nobody told apart from a table that cannot be
// had. The outcome's message never holds the PIN.
#pragma once

#include <functional>
#include <string_view>

#include "pin_guard.h"
#include "session.h"

namespace teller {

// ok with the session started; otherwise refused with one of the codes
// session-open, bad-pin, wrong-pin, busy, cancelled (keep_waiting said no
// during the wait) or store-unavailable.
Outcome log_in(Session& session, PinGuard& guard, std::string_view pin,
               const std::function<bool()>& keep_waiting = {});

}  // namespace teller
