/*
 * Picks a directory, opens or creates the file there, then checks the open descriptor before
 * handing it over; the caller owns that descriptor and must close it.
 */
#include "user_place_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace teller {

namespace {

bool is_own_private_dir(const std::string& dir) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is turned down.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int standin_open_user_object(const char* name, std::string* why) {
    const std::string euid = std::to_string(geteuid());
    const std::string run_dir = "/run/user/" + euid;
    // Only the shared /dev/shm needs the user id in the name: user 1000 gets name-1000 there.
    const std::string path = is_own_private_dir(run_dir) ? run_dir + "/" + name
                                                         : std::string("/dev/shm/") + name + "-" + euid;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    const char* problem = nullptr;
    // fstat examines the file already opened, so a later change of the path does not matter.
    // fchmod comes last, after ownership and link count have passed.
    if (fstat(fd, &st) != 0)
        problem = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (st.st_uid != geteuid())
        problem = "belongs to another user";
    else if (st.st_nlink != 1)
        problem = "has more than one link";
    else if (fchmod(fd, 0600) != 0)
        problem = strerror(errno);
    if (problem != nullptr) {
        *why = path + ": " + problem;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace teller
