#include "lock_file.h"

namespace teller {

int open_lock_file(std::string* why) {
    terv::PlaceRefusal refusal = {};
    int fd = terv::open_user_object("TERV-teller", &refusal);
    if (fd < 0) *why = refusal.reason;
    return fd;
}

}  // namespace teller
