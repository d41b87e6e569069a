// Faults of the Linux layer that need a hand on one call at one instant:
// the layer built from its sources into this program, with rows of its
// table of calls replaced (system_calls.h). Each case runs in a forked
// child, whose table lies in this test process's private /dev/shm.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TERV.h"
#include "system_calls.h"

namespace {

// The file or socket that a caller's thread puts under descriptor 0
// (dup2) in the instant the layer's open of the table sits there.
int decoy = -1;

bool names_table(const char* path) {
    const char* base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return strncmp(base, "TERV", 4) == 0;
}

int openat_then_replaced(int dirfd, const char* path, int flags, mode_t mode) {
    int fd = terv::real_system_calls.openat(dirfd, path, flags, mode);
    if (fd == 0 && names_table(path) && decoy >= 0) {
        dup2(decoy, 0);  // the caller's thread, in that instant
        decoy = -1;      // once
    }
    return fd;
}

bool served() {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "80617", 6);
    ATM(ATM_QUERY, &c);
    return c.first_name[0] != 0;
}

// Runs body in a forked child; its exit code (0: all held).
int in_child(int (*body)()) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file of the user's own, mode 0600, one link: it passes every check an
// object passes, so only its device and inode tell it from the table.
int file_under_stdin() {
    const char text[] = "the caller's own data\n";
    char path[] = "/tmp/terv-decoy-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) return 10;
    struct stat before;
    fstat(fd, &before);
    close(0);
    decoy = fd;
    terv::system_calls.openat = openat_then_replaced;
    const bool got = served();  // the layer opens the object again
    unlink(path);
    if (!got) return 11;
    struct stat now;
    if (fstat(0, &now) != 0 || now.st_ino != before.st_ino) return 12;  // the caller's fd 0 is gone
    if (fstat(fd, &now) != 0 || now.st_size != before.st_size) return 13;  // truncated or written
    char back[sizeof text] = {};
    if (pread(fd, back, sizeof back - 1, 0) != static_cast<ssize_t>(sizeof text - 1) ||
        strcmp(back, text) != 0)
        return 14;
    return 0;
}

int socket_under_stdin() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 10;
    close(0);
    decoy = pair[0];
    terv::system_calls.openat = openat_then_replaced;
    if (!served()) return 11;
    struct stat st;
    if (fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) return 12;  // the caller's socket was closed
    if (write(pair[1], "x", 1) != 1) return 13;
    char c = 0;
    if (read(0, &c, 1) != 1 || c != 'x') return 14;
    return 0;
}

}  // namespace

// Codes: 11 refused, 12 the caller's descriptor 0 closed, 13/14 its file
// written or truncated.
TEST(CallerRacesOntoStdin, FileOfItsOwnIsNeitherWrittenNorClosed) {
    EXPECT_EQ(in_child(file_under_stdin), 0);
}

TEST(CallerRacesOntoStdin, SocketIsNotClosed) { EXPECT_EQ(in_child(socket_under_stdin), 0); }
