/*
 * Opens the user's lock file in the place where this process's table lies, or answers
 * lock_file_not_yet while no table is held.
 */
#include "lock_file.h"

#include "held_table.h"

namespace teller {

int open_lock_file(std::string* why) {
    terv::PlaceKind table = held_table_place();
    if (table == terv::PlaceKind::none) {
        *why = "this teller holds no table yet";
        return lock_file_not_yet;
    }
    terv::Refusal refusal = {};
    int fd = terv::open_user_object_in("TERV-teller", table, &refusal);
    if (fd < 0) *why = refusal.reason;
    return fd;
}

}  // namespace teller
