/*
 * Gives the process its own mount namespace, then covers /dev/shm and, where it exists, /run/user
 * with empty tmpfs mounts. Root unshares directly; other users first need a user namespace to be
 * allowed to mount.
 */
#include "private_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(strlen(text));
}

bool enter_user_namespace() {
    // Read before unshare, as the ids appear unmapped in the new namespace until the maps are
    // written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    char map[64];
    snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
    if (!write_file("/proc/self/uid_map", map)) return false;
    // The kernel wants this before an unprivileged gid_map write; if it fails, that write reports
    // it.
    write_file("/proc/self/setgroups", "deny\n");
    snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
    return write_file("/proc/self/gid_map", map);
}

}  // namespace

bool enter_private_shm() {
    bool entered = geteuid() == 0 ? unshare(CLONE_NEWNS) == 0 : enter_user_namespace();
    if (!entered) {
        fprintf(stderr, "cannot enter a private mount namespace: %s\n", strerror(errno));
        return false;
    }
    // Must come first: under shared propagation the new mounts would also appear outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("terv-test", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        fprintf(stderr, "cannot mount a private /dev/shm: %s\n", strerror(errno));
        return false;
    }
    // No runtime directory of the real user either, unless a test makes one.
    if (access("/run/user", F_OK) == 0 &&
        mount("terv-test", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        fprintf(stderr, "cannot mount a private /run/user: %s\n", strerror(errno));
        return false;
    }
    return true;
}
