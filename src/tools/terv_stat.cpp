// terv-stat: where the calling user's TERV table is, who holds it, and why
// it cannot be had when it cannot. Changes nothing: it creates no object and
// takes no lock, and it prints no PIN and no balance.
// Exit status: 0 when the table can be had, 1 when it cannot (reason printed),
// 2 on a usage error or when the output cannot be written.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include "user_place.h"

namespace {

using terv::PlaceKind;
using terv::PlaceSurvey;

bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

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
           start == static_cast<unsigned long long>(terv::place_holders_byte);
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
void print_holders(const struct stat& object) {
    int seen = 0;
    std::string pids = holder_pids(object, &seen);
    int locks = holder_locks(object);
    if (locks < 0)
        (void)printf("  holders: unknown (/proc/locks cannot be read)\n");
    else
        (void)printf("  holders: %d\n", locks > seen ? locks : seen);
    (void)printf("  held by processes:%s\n", pids.c_str());  // output errors are seen at the end
}

// Processes (that this user may look at) still holding a table object that
// was removed (by hand, or by logind's RemoveIPC at the last logout): they
// work on a table that new processes can no longer find.
void print_removed_tables(const PlaceSurvey& s) {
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
        (void)printf("warning: process %s holds a removed table (%s): it no longer shares "
                     "the table with new processes\n",
                     pid, target);
        return true;
    });
}

// Layout version and each entry's repair count, read from a mapping that
// is never written. False, with why filled as the library would say it, when
// the held object is no table that this version joins.
bool print_table(int fd, const struct stat& st, const char* path, terv::PlaceRefusal* why) {
    if (st.st_size != static_cast<off_t>(sizeof(terv::SharedTable))) {
        (void)printf("  content: %lld bytes, not a table of this version\n",
                     static_cast<long long>(st.st_size));
        (void)snprintf(why->reason, sizeof why->reason,  // a long reason is cut short
                       "%.150s is not a table of this version; not used", path);
        return false;
    }
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        perror("terv-stat: mmap");
        return true;  // cannot tell: leave it to the library
    }
    const auto* t = static_cast<const terv::SharedTable*>(p);
    bool valid = terv::table_header_valid(t);
    if (!valid) {
        (void)printf("  content: no table of this version written\n");
        (void)snprintf(why->reason, sizeof why->reason,  // a long reason is cut short
                       "%.150s holds no valid table; not used", path);
    } else {
        (void)printf("  layout version: %u\n", t->header.layout_version);
        for (unsigned i = 0; i < terv::customer_count; ++i)
            (void)printf("  entry %u: %u repairs\n", i,
                         __atomic_load_n(&t->entries[i].repairs, __ATOMIC_RELAXED));
    }
    munmap(p, sizeof(terv::SharedTable));
    return valid;
}

// Why a fresh table would find no room where `path` lies, or null when it
// would: a full tmpfs makes the next process's fill a refusal, and one out of
// inodes makes creating a missing object fail. `object` is the object found
// there (its own blocks are freed before the fill), null when it is missing.
const char* no_room_for_table(const char* path, const struct stat* object) {
    char dir[160];
    if (!fits(snprintf(dir, sizeof dir, "%s", path), sizeof dir)) return nullptr;  // cannot tell
    if (char* slash = strrchr(dir, '/')) *slash = 0;
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return nullptr;  // cannot tell: leave it to the library
    // f_files is 0 where the file system keeps no count of inodes.
    if (object == nullptr && vfs.f_files != 0 && vfs.f_favail == 0) return "no room for a new file";
    unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (object != nullptr) room += static_cast<unsigned long long>(object->st_blocks) * 512u;
    return room >= sizeof(terv::SharedTable) ? nullptr : "no room for the table";
}

void print_place(const char* label, const char* path, bool usable, bool held,
                 const terv::PlaceRefusal& why) {
    (void)printf("%s %s: %s%s\n", label, path, usable ? "usable" : why.reason,
                 usable && held ? ", held" : "");
}

// The exit status when no table can be had, its reason printed; closes fd.
int cannot_be_had(int fd) {
    if (fd >= 0) close(fd);
    return 1;
}

// Prints the report; the exit status (0 or 1).
int report() {
    PlaceSurvey s;
    terv::survey_user_object(terv::table_object_name, &s);
    print_place("runtime directory", s.runtime_path, s.runtime_usable, s.runtime_held, s.runtime_why);
    print_place("fallback", s.fallback_path, s.fallback_usable, s.fallback_held, s.fallback_why);
    if (s.runtime_held && s.fallback_held)
        (void)printf("warning: both places are held (processes of an older TERV?)\n");
    print_removed_tables(s);
    if (s.chosen == PlaceKind::none) {
        (void)printf("no table can be had: %s\n", s.fallback_why.reason);
        return cannot_be_had(s.fd);
    }
    if (s.choice_stuck) {
        (void)printf("no table can be had: %s: its choice lock is kept by a process that does "
                     "not finish; not used now\n",
                     s.fallback_path);
        return cannot_be_had(s.fd);
    }
    const char* path = s.chosen == PlaceKind::runtime ? s.runtime_path : s.fallback_path;
    (void)printf("table: %s\n", path);
    struct stat st;
    bool found = s.fd >= 0 && fstat(s.fd, &st) == 0;
    // Whether a lock is held, as the kernel answers for the object itself.
    bool held = found && (s.chosen == PlaceKind::runtime ? s.runtime_held : s.fallback_held);
    const char* no_room = held ? nullptr : no_room_for_table(path, found ? &st : nullptr);
    if (no_room != nullptr) {
        (void)printf("no table can be had: %s in the file system of %s\n", no_room, path);
        return cannot_be_had(s.fd);
    }
    if (!held) {
        (void)printf("  not held; the next process starts it afresh\n");
        if (s.fd >= 0) close(s.fd);
        return 0;
    }
    print_holders(st);
    if (s.setup_stuck) {
        (void)printf("no table can be had: %s is being set up by a process that does not finish; "
                     "not used now\n",
                     path);
        return cannot_be_had(s.fd);
    }
    terv::PlaceRefusal why = {};
    if (!print_table(s.fd, st, path, &why)) {
        (void)printf("no table can be had: %s\n", why.reason);
        return cannot_be_had(s.fd);
    }
    close(s.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
        (void)fprintf(help ? stdout : stderr,
                      "usage: terv-stat\n"
                      "Where the calling user's TERV table is and who holds it, or why it cannot be\n"
                      "had. Changes nothing. Exit status: 0 when the table can be had, 1 when it\n"
                      "cannot (with the reason), 2 on a usage error or output that cannot be written.\n");
        if (!help) return 2;
    } else {
        int status = report();
        // Output that could not be written is a failure, not an empty answer.
        if (fflush(stdout) == 0 && !ferror(stdout)) return status;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        (void)fputs("terv-stat: cannot write the output\n", stderr);
        return 2;
    }
    return 0;
}
