/*
 * Tells whether the table would lose its last holder with this process, by counting the locks the
 * kernel lists on the table's file. table_holders finds that file among its own descriptors,
 * counts the matching lines, and compares the count with what this process and its worker account
 * for. Where the locks cannot be read or none match, the answer is unknown.
 */
#include "last_holder.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "held_table.h"

namespace teller {

namespace {

// Whether one /proc/locks line is a lock on byte 0 of the file (dev, ino):
//   "1: OFDLCK  ADVISORY  READ  -1 00:1a:1234 0 0"
bool locks_holders_byte(const char* line, const struct stat& table) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long ino = 0, start = 0;
    char end[24];
    // A waiting request has "->" before the kind, which shifts the fields so that %ld meets a word
    // and fewer than nine convert; only granted locks count.
    if (sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu %llu %23s", kind, mode, access, &pid,
               &major_no, &minor_no, &ino, &start, end) != 9)
        return false;
    // The end is compared as text because a lock running to the end of the file shows "EOF" there.
    return major_no == major(table.st_dev) && minor_no == minor(table.st_dev) &&
           ino == table.st_ino && start == 0 && strcmp(end, "0") == 0;
}

// Whether process pid has the file open.
bool process_holds(pid_t pid, const struct stat& table) {
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = opendir(dir_path);
    // A process that has gone, or whose descriptors may not be listed, counts as not holding.
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* d = readdir(fds)) {
        char path[384];
        struct stat st;
        if (d->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", dir_path, d->d_name);
        if (stat(path, &st) == 0 && st.st_dev == table.st_dev && st.st_ino == table.st_ino) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

Holders table_holders(pid_t own_worker) {
    struct stat table;
    if (held_table_place(&table) == terv::PlaceKind::none) return Holders::none;
    FILE* locks = fopen("/proc/locks", "re");
    if (locks == nullptr) return Holders::unknown;
    int holders = 0;
    char line[256];
    while (fgets(line, sizeof line, locks) != nullptr)
        if (locks_holders_byte(line, table)) ++holders;
    fclose(locks);
    if (holders == 0) return Holders::unknown;  // not even this process's: cannot tell
    // With a worker that has the table open, own is 2: two locks give last, three give others.
    int own = 1 + (own_worker > 0 && process_holds(own_worker, table) ? 1 : 0);
    return holders <= own ? Holders::last : Holders::others;
}

const char* holders_word(Holders holders) {
    switch (holders) {
        case Holders::none: return "last-holder none";
        case Holders::last: return "last-holder yes";
        case Holders::others: return "last-holder no";
        case Holders::unknown: return "last-holder unknown";
    }
    return "last-holder unknown";
}

}  // namespace teller
