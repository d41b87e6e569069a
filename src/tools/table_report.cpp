// The report of terv-stat on the calling user's table, and the judgement in
// it of whether a process of the user can have the table now, which the
// teller asks for as well. Changes nothing: it creates no object, takes no
// lock but the table's holders byte shared for the moment it reads the
// table (as a client holds it, so that nobody writes it afresh meanwhile),
// and it prints no PIN and no balance. Whether the table can be joined is
// judged by the library's own check (judge_table).
#include "table_report.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "../core/shared_table.h"

namespace terv {

namespace {

// Writes to out, or nothing when there is no report to write (output errors
// are seen by whoever flushes out).
TERV_PRINTF(2, 3) void say(FILE* out, const char* fmt, ...) {
    if (out == nullptr) return;
    va_list args;
    va_start(args, fmt);
    (void)vfprintf(out, fmt, args);
    va_end(args);
}

// The unsigned number at p in `base`, which must end at `stop`: the text
// after the stop, or nullptr when there is no such number.
const char* take_number(const char* p, int base, char stop, unsigned long long* out) {
    if (!isxdigit(static_cast<unsigned char>(*p))) return nullptr;  // no blank, no sign
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, base);
    if (end == p || errno != 0 || *end != stop) return nullptr;
    *out = value;
    return stop == 0 ? end : end + 1;
}

// The file of an open-file-description lock on exactly the holders byte.
struct HoldersLock {
    unsigned long long maj, min, ino;
};

// Whether `text`, one lock as /proc/locks and the "lock:" lines of
// /proc/<pid>/fdinfo/<fd> list it, is a lock on the holders byte:
// "N: OFDLCK ADVISORY READ -1 MAJ:MIN:INO START END" (MAJ, MIN in hex).
// A waiter's line ("N: -> OFDLCK ...") is not.
bool parse_holders_lock(char* text, HoldersLock* out) {
    char* field[8];
    int n = 0;
    char* save = nullptr;
    for (char* f = strtok_r(text, " \t\n", &save); f != nullptr && n < 8;
         f = strtok_r(nullptr, " \t\n", &save))
        field[n++] = f;
    if (n != 8 || strcmp(field[1], "OFDLCK") != 0 || strcmp(field[7], "0") != 0) return false;
    const char* file = field[5];
    unsigned long long start = 0;
    return (file = take_number(file, 16, ':', &out->maj)) != nullptr &&
           (file = take_number(file, 16, ':', &out->min)) != nullptr &&
           take_number(file, 10, 0, &out->ino) != nullptr &&
           take_number(field[6], 10, 0, &start) != nullptr &&
           start == static_cast<unsigned long long>(place_holders_byte);
}

// Locks on the holders byte of the file (dev, ino), as /proc/locks lists them.
int holder_locks(const struct stat& object) {
    FILE* f = fopen("/proc/locks", "re");
    if (f == nullptr) return -1;
    int count = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        HoldersLock lock;
        if (parse_holders_lock(line, &lock) && lock.ino == object.st_ino &&
            lock.maj == major(object.st_dev) && lock.min == minor(object.st_dev))
            ++count;
    }
    (void)fclose(f);  // read only: nothing is lost
    return count;
}

// Whether the descriptor described by /proc/<pid>/fdinfo/<fd> holds the
// holders byte (an OFD lock shows there with pid -1, so /proc/locks alone
// cannot name the process). It lists only the locks of that descriptor's file.
bool fd_holds(const char* fdinfo_path) {
    FILE* f = fopen(fdinfo_path, "re");
    if (f == nullptr) return false;
    bool holds = false;
    char line[256];
    while (!holds && fgets(line, sizeof line, f) != nullptr) {
        HoldersLock lock;
        holds = strncmp(line, "lock:", 5) == 0 && parse_holders_lock(line + 5, &lock);
    }
    (void)fclose(f);  // read only: nothing is lost
    return holds;
}

// Calls visit(pid, fd_path, fdinfo_path) for each open file of each process
// that this user may look at, until it returns true for one of the process's
// files; then goes on with the next process.
template <typename Visit>
void for_each_open_file(Visit visit) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* p = readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        char dir_path[300];
        if (!fits(snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", p->d_name), sizeof dir_path)) continue;
        DIR* fds = opendir(dir_path);
        if (fds == nullptr) continue;
        while (dirent* d = readdir(fds)) {
            if (d->d_name[0] == '.') continue;
            char fd_path[600], info_path[600];
            if (fits(snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, d->d_name), sizeof fd_path) &&
                fits(snprintf(info_path, sizeof info_path, "/proc/%s/fdinfo/%s", p->d_name, d->d_name),
                     sizeof info_path) &&
                visit(p->d_name, fd_path, info_path))
                break;
        }
        closedir(fds);
    }
    closedir(proc);
}

// The processes (that this user may look at) whose open of the object
// holds it, each after a space; count is how many.
std::string holder_pids(const struct stat& object, int* count) {
    std::string pids;
    *count = 0;
    for_each_open_file([&](const char* pid, const char* fd_path, const char* info_path) {
        struct stat st;
        if (stat(fd_path, &st) != 0 || st.st_dev != object.st_dev || st.st_ino != object.st_ino ||
            !fd_holds(info_path))
            return false;
        pids += ' ';
        pids += pid;
        ++*count;
        return true;
    });
    return pids;
}

// How many hold the object and which processes. /proc/locks also counts
// holders that this user cannot look at (other pid namespaces), but it is
// read a page at a time, and a lock dropped elsewhere meanwhile can make a
// later page skip one: the count is never below the processes found.
void print_holders(FILE* out, const struct stat& object) {
    int seen = 0;
    std::string pids = holder_pids(object, &seen);
    int locks = holder_locks(object);
    if (locks < 0)
        say(out, "  holders: unknown (/proc/locks cannot be read)\n");
    else
        say(out, "  holders: %d\n", locks > seen ? locks : seen);
    say(out, "  held by processes:%s\n", pids.c_str());
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The place whose object's name is the last part of `target` (a link in
// /proc/<pid>/fd, " (deleted)" cut off), or null.
const char* place_named(const char* target, const PlaceSurvey& s) {
    const char* base = strrchr(target, '/');
    base = base != nullptr ? base + 1 : target;
    for (const char* path : {s.runtime_path, s.fallback_path}) {
        const char* name = strrchr(path, '/');
        if (name != nullptr && strcmp(base, name + 1) == 0) return path;
    }
    return nullptr;
}

// Whether process pid sees the same mounts as this one. One that does not
// (a container, a test with a /dev/shm of its own) finds other objects at
// the same names: its table is not this user's table here.
bool same_mounts(const char* pid, const struct stat& own) {
    char path[64];
    struct stat st;
    return fits(snprintf(path, sizeof path, "/proc/%s/ns/mnt", pid), sizeof path) &&
           stat(path, &st) == 0 && same_file(st, own);
}

// Processes (that this user may look at, and that see the same mounts)
// still holding a table object that new processes can no longer find: one
// that was removed, by hand or by logind at the last logout (RemoveIPC, or
// the runtime directory emptied and unmounted with a detached unmount, after
// which the kernel names the file only from the root of the lost mount).
// Such a process holds the holders byte of a file of the user's that bears
// the table's name but is not the object at either place now.
void print_removed_tables(FILE* out, const PlaceSurvey& s) {
    struct stat runtime_now, fallback_now, own_mounts;
    bool runtime_there = lstat(s.runtime_path, &runtime_now) == 0;
    bool fallback_there = lstat(s.fallback_path, &fallback_now) == 0;
    if (stat("/proc/self/ns/mnt", &own_mounts) != 0) return;  // cannot tell
    for_each_open_file([&](const char* pid, const char* fd_path, const char* info_path) {
        char target[400];
        ssize_t n = readlink(fd_path, target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = 0;
        static const char deleted[] = " (deleted)";
        size_t len = static_cast<size_t>(n), tail = sizeof deleted - 1;
        if (len > tail && strcmp(target + len - tail, deleted) == 0) target[len - tail] = 0;
        const char* place = place_named(target, s);
        struct stat st;
        if (place == nullptr || !same_mounts(pid, own_mounts) || stat(fd_path, &st) != 0 ||
            !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || (runtime_there && same_file(st, runtime_now)) ||
            (fallback_there && same_file(st, fallback_now)) || !fd_holds(info_path))
            return false;
        say(out, "warning: process %s holds a removed table (%s): it no longer shares "
                     "the table with new processes\n",
                     pid, place);
        return true;
    });
}

// Both places held: the user's processes work on two tables. Names the
// holders of each.
void print_both_held(FILE* out, const PlaceSurvey& s) {
    say(out, "two tables: both places are held, and the processes of the one do not see "
             "the updates of the other\n");
    for (const char* path : {s.runtime_path, s.fallback_path}) {
        struct stat st;
        if (lstat(path, &st) != 0) continue;  // gone meanwhile
        say(out, "table: %s\n", path);
        print_holders(out, st);
    }
}

// The holders byte taken shared, as a client holds it, so that nobody
// writes the table afresh (truncating it) while it is read: 1 held along
// with others, 0 when the others have all let go meanwhile (the lock is
// then dropped again), -1 when it stays locked for writing afresh.
int hold_as_client(int fd) {
    if (lock_byte_within(fd, F_RDLCK, place_holders_byte, place_lock_budget_ns) != ByteLockWait::locked)
        return -1;
    // A process that starts meanwhile joins the table as it stands instead
    // of starting afresh, as it would have done had the last holder stayed
    // these few microseconds longer.
    if (lock_probe(fd, F_WRLCK, place_holders_byte) == 0) {
        // Should the unlock fail, the lock goes when fd is closed, at the end
        // of the report, a moment later.
        (void)lock_byte(fd, F_OFD_SETLK, F_UNLCK, place_holders_byte);
        return 0;
    }
    return 1;
}

// Layout version and each entry's repair count, read with pread (a mapping
// of a file that is cut short meanwhile is a SIGBUS) while holding the table
// as a client does. False, with why filled as the library would say it, when
// the held object is no table that the library joins (judge_table: one
// judgement); *still_held false when its holders went meanwhile.
bool print_table(FILE* out, int fd, const char* path, bool* still_held, Refusal* why) {
    *still_held = true;
    int hold = hold_as_client(fd);
    if (hold < 0) {
        refuse(why, "%s %s", path, being_set_up_text);
        return false;
    }
    if (hold == 0) {
        *still_held = false;
        return true;
    }
    struct stat st;
    SharedTable copy = {};
    if (fstat(fd, &st) != 0) {
        if (out != nullptr) perror("terv-stat: fstat");
        return true;  // cannot tell: leave it to the library
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const bool size_right = table_size_fault(size) == nullptr;
    if (size_right && pread(fd, &copy, sizeof copy, 0) != static_cast<ssize_t>(sizeof copy)) {
        if (out != nullptr) perror("terv-stat: read");
        return true;  // cannot tell: leave it to the library
    }
    const char* fault = judge_table(path, size, &copy, why);
    if (!size_right)
        say(out, "  content: %lld bytes, not a table of this version\n",
            static_cast<long long>(st.st_size));
    else if (fault != nullptr)
        say(out, "  content: %s\n", fault);
    else {
        say(out, "  layout version: %u\n", copy.header.layout_version);
        for (unsigned i = 0; i < customer_count; ++i) {
            unsigned repairs = copy.entries[i].repairs;
            say(out, "  entry %u: %u repair%s\n", i, repairs, repairs == 1 ? "" : "s");
        }
    }
    return fault == nullptr;
}

// Why a fresh table would find no room where `path` lies, or null when it
// would: a full tmpfs makes the next process's fill a refusal. (One out of
// inodes, where the object is missing, the survey has passed over already.)
// `object` is the object found there (its own blocks are freed before the
// fill), null when it is missing.
const char* no_room_for_table(const char* path, const struct stat* object) {
    char dir[160];
    if (!fits(snprintf(dir, sizeof dir, "%s", path), sizeof dir)) return nullptr;  // cannot tell
    if (char* slash = strrchr(dir, '/')) *slash = 0;
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return nullptr;  // cannot tell: leave it to the library
    unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (object != nullptr) room += static_cast<unsigned long long>(object->st_blocks) * 512u;
    return room >= sizeof(SharedTable) ? nullptr : "no room for the table";
}

void print_place(FILE* out, const char* label, const char* path, bool usable, bool held,
                 const Refusal& why) {
    say(out, "%s %s: %s%s\n", label, path, usable ? "usable" : why.reason,
        usable && held ? ", held" : "");
}

// No table can be had, for the reason in *why (refuse): the report says so;
// closes fd.
bool cannot_be_had(FILE* out, const Refusal* why, int fd) {
    say(out, "no table can be had: %s\n", why->reason);
    if (fd >= 0) close(fd);
    return false;
}

}  // namespace

bool report_table(FILE* out, Refusal* why) {
    PlaceSurvey s;
    survey_user_object(table_object_name, &s);
    print_place(out, "runtime directory", s.runtime_path, s.runtime_usable, s.runtime_held,
                s.runtime_why);
    print_place(out, "fallback", s.fallback_path, s.fallback_usable, s.fallback_held,
                s.fallback_why);
    if (out != nullptr) print_removed_tables(out, s);
    if (s.runtime_held && s.fallback_held) {
        print_both_held(out, s);
        refuse(why, "both %.80s and %.80s are held: two tables at once; not used now",
               s.runtime_path, s.fallback_path);
        return cannot_be_had(out, why, s.fd);
    }
    if (s.chosen == PlaceKind::none) {
        refuse(why, "%s", s.refusal.reason);
        return cannot_be_had(out, why, s.fd);
    }
    const char* path = s.chosen == PlaceKind::runtime ? s.runtime_path : s.fallback_path;
    say(out, "table: %s\n", path);
    struct stat st;
    bool found = s.fd >= 0 && fstat(s.fd, &st) == 0;
    // Whether a lock is held, as the kernel answers for the object itself.
    bool held = found && (s.chosen == PlaceKind::runtime ? s.runtime_held : s.fallback_held);
    const char* no_room = held ? nullptr : no_room_for_table(path, found ? &st : nullptr);
    if (no_room != nullptr) {
        refuse(why, "%s in the file system of %s", no_room, path);
        return cannot_be_had(out, why, s.fd);
    }
    if (!held) {
        say(out, "  not held; the next process starts it afresh\n");
        if (s.fd >= 0) close(s.fd);
        return true;
    }
    if (out != nullptr) print_holders(out, st);
    if (s.setup_stuck) {
        refuse(why, "%s %s", path, being_set_up_text);
        return cannot_be_had(out, why, s.fd);
    }
    Refusal content_why = {};
    bool still_held = true;
    if (!print_table(out, s.fd, path, &still_held, &content_why)) {
        refuse(why, "%s", content_why.reason);
        return cannot_be_had(out, why, s.fd);
    }
    if (!still_held) say(out, "  no longer held; the next process starts it afresh\n");
    close(s.fd);
    return true;
}

}  // namespace terv
