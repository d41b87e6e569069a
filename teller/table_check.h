// Whether the user's TERV table can be had at all. ATM cannot report that it
// refused to work, so a refused table looks like a wrong PIN; after a PIN
// that found nobody the teller looks, so that it can say which it was.
#pragma once

#include <string>

namespace teller {

// True, with the reason in *why, when no process of the user can have the
// table now (the place is another user's, damaged, or kept by a stalled
// process). Looks without changing anything; costs system calls.
bool table_cannot_be_had(std::string* why);

}  // namespace teller
