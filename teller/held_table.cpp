#include "held_table.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <initializer_list>

namespace teller {

namespace {

bool is_file(int fd, const struct stat& want) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

// Whether one of this process's descriptors is the file `want`: from
// /proc/self/fd, or, when that cannot be opened (no descriptor left), by
// asking every descriptor number below the limit.
bool holds_file(const struct stat& want) {
    if (DIR* fds = opendir("/proc/self/fd")) {
        bool found = false;
        while (dirent* d = readdir(fds)) {
            char* end = nullptr;
            long fd = strtol(d->d_name, &end, 10);
            if (end == d->d_name || *end != '\0' || fd == dirfd(fds)) continue;
            if (is_file(static_cast<int>(fd), want)) {
                found = true;
                break;
            }
        }
        closedir(fds);
        return found;
    }
    struct rlimit lim = {};
    rlim_t last = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (last > 65536) last = 65536;  // out of descriptors with more open is not this teller
    for (rlim_t fd = 0; fd < last; ++fd)
        if (is_file(static_cast<int>(fd), want)) return true;
    return false;
}

}  // namespace

terv::PlaceKind held_table_place(struct stat* file) {
    for (terv::PlaceKind kind : {terv::PlaceKind::runtime, terv::PlaceKind::fallback}) {
        char path[160];
        struct stat st;
        if (terv::user_object_path(terv::table_object_name, kind, path, sizeof path) &&
            lstat(path, &st) == 0 && holds_file(st)) {
            if (file != nullptr) *file = st;
            return kind;
        }
    }
    return terv::PlaceKind::none;
}

}  // namespace teller
