// The report of terv-stat on the calling user's table, and the judgement in
// it of whether a process of the user can have the table now, which the
// teller asks for as well. Changes nothing: it creates no object and takes
// no lock, and it prints no PIN and no balance.
#include "table_report.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "../core/shared_table.h"

namespace terv {

namespace {

bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

// Writes to out, or nothing when there is no report to write (output errors
// are seen by whoever flushes out).
__attribute__((format(printf, 2, 3))) void say(FILE* out, const char* fmt, ...) {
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

// Processes (that this user may look at) still holding a table object that
// was removed (by hand, or by logind's RemoveIPC at the last logout): they
// work on a table that new processes can no longer find.
void print_removed_tables(FILE* out, const PlaceSurvey& s) {
    for_each_open_file([&](const char* pid, const char* fd_path, const char*) {
        char target[400];
        ssize_t n = readlink(fd_path, target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = 0;
        static const char deleted[] = " (deleted)";
        size_t len = static_cast<size_t>(n), tail = sizeof deleted - 1;
        if (len <= tail || strcmp(target + len - tail, deleted) != 0) return false;
        target[len - tail] = 0;
        if (strcmp(target, s.runtime_path) != 0 && strcmp(target, s.fallback_path) != 0) return false;
        say(out, "warning: process %s holds a removed table (%s): it no longer shares "
                     "the table with new processes\n",
                     pid, target);
        return true;
    });
}

// Layout version and each entry's repair count, read from a mapping that
// is never written. False, with why filled as the library would say it, when
// the held object is no table that this version joins.
bool print_table(FILE* out, int fd, const struct stat& st, const char* path, PlaceRefusal* why) {
    if (st.st_size != static_cast<off_t>(sizeof(SharedTable))) {
        say(out, "  content: %lld bytes, not a table of this version\n",
            static_cast<long long>(st.st_size));
        (void)snprintf(why->reason, sizeof why->reason,  // a long reason is cut short
                       "%.150s is not a table of this version; not used", path);
        return false;
    }
    void* p = mmap(nullptr, sizeof(SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        if (out != nullptr) perror("terv-stat: mmap");
        return true;  // cannot tell: leave it to the library
    }
    const auto* t = static_cast<const SharedTable*>(p);
    bool valid = table_header_valid(t);
    if (!valid) {
        say(out, "  content: no table of this version written\n");
        (void)snprintf(why->reason, sizeof why->reason,  // a long reason is cut short
                       "%.150s holds no valid table; not used", path);
    } else {
        say(out, "  layout version: %u\n", t->header.layout_version);
        for (unsigned i = 0; i < customer_count; ++i)
            say(out, "  entry %u: %u repairs\n", i,
                __atomic_load_n(&t->entries[i].repairs, __ATOMIC_RELAXED));
    }
    munmap(p, sizeof(SharedTable));
    return valid;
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
                 const PlaceRefusal& why) {
    say(out, "%s %s: %s%s\n", label, path, usable ? "usable" : why.reason,
        usable && held ? ", held" : "");
}

// No table can be had: the reason into *why and the report; closes fd.
__attribute__((format(printf, 4, 5))) bool cannot_be_had(FILE* out, PlaceRefusal* why, int fd,
                                                         const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(why->reason, sizeof why->reason, fmt, args);  // a long reason is cut short
    va_end(args);
    say(out, "no table can be had: %s\n", why->reason);
    if (fd >= 0) close(fd);
    return false;
}

}  // namespace

bool report_table(FILE* out, PlaceRefusal* why) {
    PlaceSurvey s;
    survey_user_object(table_object_name, &s);
    print_place(out, "runtime directory", s.runtime_path, s.runtime_usable, s.runtime_held,
                s.runtime_why);
    print_place(out, "fallback", s.fallback_path, s.fallback_usable, s.fallback_held,
                s.fallback_why);
    if (s.runtime_held && s.fallback_held)
        say(out, "warning: both places are held (processes of an older TERV?)\n");
    if (out != nullptr) print_removed_tables(out, s);
    if (s.chosen == PlaceKind::none) return cannot_be_had(out, why, s.fd, "%s", s.fallback_why.reason);
    if (s.choice_stuck)
        return cannot_be_had(out, why, s.fd,
                             "%s: its choice lock is kept by a process that does not finish; "
                             "not used now",
                             s.fallback_path);
    const char* path = s.chosen == PlaceKind::runtime ? s.runtime_path : s.fallback_path;
    say(out, "table: %s\n", path);
    struct stat st;
    bool found = s.fd >= 0 && fstat(s.fd, &st) == 0;
    // Whether a lock is held, as the kernel answers for the object itself.
    bool held = found && (s.chosen == PlaceKind::runtime ? s.runtime_held : s.fallback_held);
    const char* no_room = held ? nullptr : no_room_for_table(path, found ? &st : nullptr);
    if (no_room != nullptr)
        return cannot_be_had(out, why, s.fd, "%s in the file system of %s", no_room, path);
    if (!held) {
        say(out, "  not held; the next process starts it afresh\n");
        if (s.fd >= 0) close(s.fd);
        return true;
    }
    if (out != nullptr) print_holders(out, st);
    if (s.setup_stuck)
        return cannot_be_had(out, why, s.fd,
                             "%s is being set up by a process that does not finish; not used now",
                             path);
    PlaceRefusal content_why = {};
    if (!print_table(out, s.fd, st, path, &content_why))
        return cannot_be_had(out, why, s.fd, "%s", content_why.reason);
    close(s.fd);
    return true;
}

}  // namespace terv
