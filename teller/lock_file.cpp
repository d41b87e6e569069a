#include "lock_file.h"

#include "user_place_standin.h"

namespace teller {

int open_lock_file(std::string* why) { return standin_open_user_object("TERV-teller", why); }

}  // namespace teller
