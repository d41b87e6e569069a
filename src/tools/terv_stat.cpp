// terv-stat: where the calling user's TERV table is, who holds it, and why
// it cannot be had when it cannot. Changes nothing: it creates no object and
// takes no lock, and it prints no PIN and no balance.
// Exit status: 0 when the table can be had, 1 when it cannot (reason printed).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "../core/shared_table.h"
#include "user_place.h"

#ifndef TERV_TABLE_PREFIX
#define TERV_TABLE_PREFIX "TERV"
#endif

namespace {

using terv::PlaceKind;
using terv::PlaceSurvey;

// Locks on the holders byte of the file (dev, ino), as /proc/locks lists
// them: "N: OFDLCK ADVISORY READ -1 MAJ:MIN:INO START END".
int holder_locks(const struct stat& object) {
    FILE* f = fopen("/proc/locks", "re");
    if (f == nullptr) return -1;
    int count = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        char kind[16], type[16];
        unsigned maj, min;
        unsigned long long ino, start;
        char end[24];
        if (sscanf(line, "%*d: %15s %*s %15s %*d %x:%x:%llu %llu %23s", kind, type, &maj, &min, &ino,
                   &start, end) != 7)
            continue;
        if (strcmp(kind, "OFDLCK") == 0 && ino == object.st_ino && maj == major(object.st_dev) &&
            min == minor(object.st_dev) && start == static_cast<unsigned long long>(terv::place_holders_byte) &&
            strcmp(end, "0") == 0)
            ++count;
    }
    fclose(f);
    return count;
}

// Whether the descriptor described by /proc/<pid>/fdinfo/<fd> holds the
// holders byte (an OFD lock shows there with pid -1, so /proc/locks alone
// cannot name the process).
bool fd_holds(const char* fdinfo_path) {
    FILE* f = fopen(fdinfo_path, "re");
    if (f == nullptr) return false;
    bool holds = false;
    char line[256];
    while (!holds && fgets(line, sizeof line, f) != nullptr) {
        unsigned long long start;
        char end[24];
        if (strncmp(line, "lock:", 5) == 0 && strstr(line, "OFDLCK") != nullptr &&
            sscanf(strrchr(line, ':') + 1, "%*s %llu %23s", &start, end) == 2 &&
            start == static_cast<unsigned long long>(terv::place_holders_byte) && strcmp(end, "0") == 0)
            holds = true;
    }
    fclose(f);
    return holds;
}

// Prints the processes (that this user may look at) whose open of the
// object holds it.
void print_holder_pids(const struct stat& object) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    printf("  held by processes:");
    while (dirent* p = readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        char dir_path[300];
        snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", p->d_name);
        DIR* fds = opendir(dir_path);
        if (fds == nullptr) continue;
        bool found = false;
        while (dirent* d = readdir(fds)) {
            if (found || d->d_name[0] == '.') continue;
            char fd_path[600], info_path[600];
            snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, d->d_name);
            snprintf(info_path, sizeof info_path, "/proc/%s/fdinfo/%s", p->d_name, d->d_name);
            struct stat st;
            if (stat(fd_path, &st) == 0 && st.st_dev == object.st_dev &&
                st.st_ino == object.st_ino && fd_holds(info_path))
                found = true;
        }
        closedir(fds);
        if (found) printf(" %s", p->d_name);
    }
    closedir(proc);
    printf("\n");
}

// Processes (that this user may look at) still holding a table object that
// was removed (by hand, or by logind's RemoveIPC at the last logout): they
// work on a table that new processes can no longer find.
void print_removed_tables(const PlaceSurvey& s) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* p = readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        char dir_path[300];
        snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", p->d_name);
        DIR* fds = opendir(dir_path);
        if (fds == nullptr) continue;
        while (dirent* d = readdir(fds)) {
            char fd_path[600], target[400];
            snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, d->d_name);
            ssize_t n = readlink(fd_path, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            static const char deleted[] = " (deleted)";
            size_t len = static_cast<size_t>(n), tail = sizeof deleted - 1;
            if (len <= tail || strcmp(target + len - tail, deleted) != 0) continue;
            target[len - tail] = 0;
            if (strcmp(target, s.runtime_path) == 0 || strcmp(target, s.fallback_path) == 0) {
                printf("warning: process %s holds a removed table (%s): it no longer shares "
                       "the table with new processes\n",
                       p->d_name, target);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
}

// Layout version and each entry's repair count, read from a mapping that
// is never written.
void print_table(int fd, const struct stat& st) {
    if (st.st_size != static_cast<off_t>(sizeof(terv::SharedTable))) {
        printf("  content: %lld bytes, not a table of this version\n", static_cast<long long>(st.st_size));
        return;
    }
    void* p = mmap(nullptr, sizeof(terv::SharedTable), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        perror("terv-stat: mmap");
        return;
    }
    const auto* t = static_cast<const terv::SharedTable*>(p);
    if (__atomic_load_n(&t->header.magic, __ATOMIC_ACQUIRE) != terv::table_magic) {
        printf("  content: no table written\n");
    } else {
        printf("  layout version: %u\n", t->header.layout_version);
        for (unsigned i = 0; i < terv::customer_count && i < t->header.entry_count; ++i)
            printf("  entry %u: %u repairs\n", i, __atomic_load_n(&t->entries[i].repairs, __ATOMIC_RELAXED));
    }
    munmap(p, sizeof(terv::SharedTable));
}

// Whether a fresh table would find room where `path` lies (a full tmpfs
// makes the next process's fill a refusal).
bool room_for_table(const char* path) {
    char dir[160];
    snprintf(dir, sizeof dir, "%s", path);
    if (char* slash = strrchr(dir, '/')) *slash = 0;
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return true;  // cannot tell: leave it to the library
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= sizeof(terv::SharedTable);
}

void print_place(const char* label, const char* path, bool usable, bool held,
                 const terv::PlaceRefusal& why) {
    printf("%s %s: %s%s\n", label, path, usable ? "usable" : why.reason,
           usable && held ? ", held" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        fprintf(stderr, "usage: %s\n(where the calling user's TERV table is and who holds it)\n",
                argv[0]);
        return 2;
    }
    PlaceSurvey s;
    terv::survey_user_object(TERV_TABLE_PREFIX, &s);
    print_place("runtime directory", s.runtime_path, s.runtime_usable, s.runtime_held, s.runtime_why);
    print_place("fallback", s.fallback_path, s.fallback_usable, s.fallback_held, s.fallback_why);
    if (s.runtime_held && s.fallback_held)
        printf("warning: both places are held (processes of an older TERV?)\n");
    print_removed_tables(s);
    if (s.chosen == PlaceKind::none) {
        printf("no table can be had: %s\n", s.fallback_why.reason);
        return 1;
    }
    const char* path = s.chosen == PlaceKind::runtime ? s.runtime_path : s.fallback_path;
    printf("table: %s\n", path);
    struct stat st;
    int locks = s.fd >= 0 && fstat(s.fd, &st) == 0 ? holder_locks(st) : 0;
    if (locks == 0 && !room_for_table(path)) {
        printf("no table can be had: no room for the table in the file system of %s\n", path);
        return 1;
    }
    if (s.fd < 0 || locks == 0) {
        printf("  not held; the next process starts it afresh\n");
        if (s.fd >= 0) close(s.fd);
        return 0;
    }
    if (locks < 0)
        printf("  holders: unknown (/proc/locks cannot be read)\n");
    else
        printf("  holders: %d\n", locks);
    if (locks > 0) {
        print_holder_pids(st);
        print_table(s.fd, st);
    }
    close(s.fd);
    return 0;
}
