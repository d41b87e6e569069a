#include "lock_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace teller {

namespace {

// Whether one of this process's descriptors is the file at path: the table
// that the library holds is one of them (it keeps its descriptor open).
bool holds_file_at(const char* path) {
    struct stat want;
    if (lstat(path, &want) != 0) return false;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* d = readdir(fds)) {
        char* end = nullptr;
        long fd = strtol(d->d_name, &end, 10);
        struct stat st;
        if (end == d->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        if (fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

int open_lock_file(std::string* why) {
    terv::PlaceKind table = terv::PlaceKind::none;
    for (terv::PlaceKind kind : {terv::PlaceKind::runtime, terv::PlaceKind::fallback}) {
        char path[160];
        if (terv::user_object_path(terv::table_object_name, kind, path, sizeof path) &&
            holds_file_at(path))
            table = kind;
    }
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
