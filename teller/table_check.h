// Whether the user's TERV table can be had at all. ATM cannot report that it
// refused to work, so a teller that does not hold the table looks here to
// say why the account store cannot be used.
#pragma once

#include <string>

namespace teller {

// True, with the reason in *why, when no process of the user can have the
// table now (the place is another user's, damaged, or kept by a stalled
// process). Looks without changing anything; costs system calls.
bool table_cannot_be_had(std::string* why);

}  // namespace teller
