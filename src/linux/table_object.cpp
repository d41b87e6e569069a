// The user's table object on Linux: one small file that every process of
// the user maps, with its lifecycle kept by file locks that the kernel drops
// when their holder dies. Where the object lives, how it is checked and how
// the holders lock is taken is user_place.cpp's business; this file gives
// the object room, maps it and keeps each owner's liveness (the primitives
// of platform.h). When to attach, and what is filled or joined, is the
// core's (src/core/attach.cpp).
//
// All locks are open-file-description locks: they belong to this process's
// own open of the object, are dropped by the kernel when the last reference
// to that open goes (exit, SIGKILL, exec through O_CLOEXEC, or our own close
// and munmap at dlclose), and, unlike classic record locks, are not lost
// when some other descriptor of the file is closed.
//
//   byte 0 (place_holders_byte)  every attached process holds it shared.
//                          Whoever gets it exclusively knows nobody holds the
//                          table, and writes it afresh, then keeps it shared.
//   byte alive_base + id   held exclusively by the process with owner id
//                          `id` for as long as it is attached. A lock waiter
//                          that finds this byte free knows the owner is dead
//                          and may take its entry locks over (see
//                          entry_protocol.cpp for how the entry is repaired).
//
// Holding (step 1 of attach.cpp): hold the user's object (user_place.cpp).
// Nobody else holding it: look at the file size limit (a file grown past
// RLIMIT_FSIZE raises SIGXFSZ, which kills by default: a limit below the
// table's size is a refusal, and the caller's signal state is never
// touched), truncate, reserve its space (posix_fallocate: a full tmpfs is a
// refusal, never a SIGBUS on the first store), map, and let the core fill
// it. Others holding it: map it and let the core judge it (joining grows
// nothing, so the size limit does not matter there). Claiming an owner id
// (step 2) locks its alive byte. The object's device and inode are noted
// once it is held.
//
// The descriptor is the caller's to close. A process that closes all its
// descriptors (closefrom, a daemon's start), or closes this one and opens
// another file under its number, keeps its table all the same: the mapping
// holds the open file description, and with it every lock of this process,
// so other processes still see it alive and holding. Queries and updates use
// only the mapping. What needs the descriptor is asking whether another
// process lives (the alive-byte probe): a number that now names another file
// would answer "unlocked" for every byte, and a live writer's lock would be
// taken over. So a probe is trusted only when fstat shows the descriptor on
// the device and inode noted at attach, before and after the probe; else the
// answer is "unknown", which is never taken for dead (entry_protocol.cpp: the
// update gives up after about a second of such answers). Any open of the
// object answers a probe of another process's byte rightly. The descriptor
// is closed (dlclose, a fork child) only when it is still this process's own
// open of the object: the object, and an open through which this process's
// own alive byte is not seen locked (any other open would see that lock). A
// number that now names another file is never touched. Re-opening the object
// instead is left out on purpose: its name may be gone (the runtime
// directory removed at logout) or stand for another object, and
// /proc/self/map_files needs privileges that a client does not have.
//
// fork: the mapping is made MADV_DONTFORK, so a child never has it; the
// child's inherited descriptor shares the parent's open file description
// and so its locks, until the child lets go (attach_hooks.cpp) and closes
// it. (Until the new child is first scheduled it still shares the parent's
// hold; Linux has no way to keep a descriptor out of a fork child.) When
// the advice could not be given, the child unmaps its copy instead. exec
// closes the descriptor through O_CLOEXEC.
//
// Let-go, whatever fails: whether the descriptor is the object is asked of
// fstat, and of fstatat on the descriptor when fstat cannot answer; a
// number that names another file is never touched; one that no call can
// identify, a few times over, is left alone too (the caller's file would
// be worse off closed than the table kept). An unmap that fails is tried
// again; a mapping left behind would keep the open, and its locks, alive.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../core/platform.h"
#include "../core/shared_table.h"
#include "hooks.h"
#include "user_place.h"
#include "system_calls.h"

namespace terv {

namespace {

constexpr off_t alive_base = 4096;
static_assert(sizeof(off_t) == 8, "alive bytes lie at 64-bit offsets");

off_t alive_offset(uint64_t id) { return alive_base + static_cast<off_t>(id); }

// This process's open of the object, as the hold left it.
struct HeldObject {
    int fd;
    uint64_t dev, ino;  // the object's, as fd showed them when it was held
    uint64_t self;      // the owner id claimed through fd, 0 before
    pid_t holder;       // the process that holds it (a fork child is another)
    bool kept_from_forks;  // the mapping is MADV_DONTFORK
};

constinit HeldObject held = {-1, 0, 0, 0, 0, false};
// Whether the last mapping made is MADV_DONTFORK (until it is held).
constinit bool mapped_kept_from_forks = false;

SharedTable* map_object(int fd) {
    void* p = sys_mmap(nullptr, sizeof(SharedTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped_kept_from_forks = sys_madvise(p, sizeof(SharedTable), MADV_DONTFORK) == 0;
    return static_cast<SharedTable*>(p);
}

// Unmaps t, trying again when the kernel refuses (it has no reason to for a
// whole mapping); false when it stays.
bool unmap(SharedTable* t) {
    for (int tries = 0; tries < 3; ++tries)
        if (sys_munmap(t, sizeof(SharedTable)) == 0) return true;
    return false;
}

void refuse_with_errno(Refusal* why, const char* path, const char* what, int err) {
    refuse(why, "%s: %s: %s; not used", path, what, ErrorText(err).text);
}

// Whether the process's file size limit (ulimit -f) lets the table's file
// grow to its size: growing it past the limit would raise SIGXFSZ, whose
// default action kills the caller. Looked at first, so that the caller's
// signal state is never touched.
bool size_within_limit(const char* path, Refusal* why) {
    struct rlimit limit;
    if (sys_getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        refuse_with_errno(why, path, "file size limit", errno);
        return false;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= sizeof(SharedTable)) return true;
    refuse(why, "%s: the file size limit (%llu bytes) is below the table's %zu; not used", path,
           static_cast<unsigned long long>(limit.rlim_cur), sizeof(SharedTable));
    return false;
}

// What platform_hold_table passes through hold_user_object.
struct HoldContext {
    TableUse use;
    SharedTable* table;
};

// Maps the held object and hands it to the core's use.
bool map_and_use(int fd, bool fresh, uint64_t size, const char* path, HoldContext* c,
                 Refusal* why) {
    c->table = map_object(fd);
    if (c->table == nullptr) {
        refuse_with_errno(why, path, "mmap", errno);
        return false;
    }
    return c->use(c->table, fresh, size, path, why);
}

// Nobody else holds the object: room for the table, then the core fills it.
bool use_fresh(int fd, const char* path, void* ctx, Refusal* why) {
    auto* c = static_cast<HoldContext*>(ctx);
    if (!size_within_limit(path, why)) return false;
    if (sys_ftruncate(fd, 0) != 0) {
        refuse_with_errno(why, path, "truncate", errno);
        return false;
    }
    // Every page the table needs, reserved before the first store to it.
    int err = sys_posix_fallocate(fd, 0, sizeof(SharedTable));
    if (err != 0) {
        refuse_with_errno(why, path, "no room for the table", err);
        return false;
    }
    return map_and_use(fd, true, sizeof(SharedTable), path, c, why);
}

// Others hold the object: the core judges it as they left it.
bool use_joined(int fd, const char* path, void* ctx, Refusal* why) {
    auto* c = static_cast<HoldContext*>(ctx);
    struct stat st;
    if (sys_fstat(fd, &st) != 0) {
        refuse_with_errno(why, path, "fstat", errno);
        return false;
    }
    return map_and_use(fd, false, static_cast<uint64_t>(st.st_size), path, c, why);
}

enum class Same { yes, no, unknown };

// Whether fd is an open of the table object this process holds, asked a
// few times over (stat_descriptor).
Same on_table_object(int fd) {
    if (fd < 0) return Same::no;
    for (int tries = 0; tries < 3; ++tries) {
        struct stat st;
        if (stat_descriptor(fd, &st))
            return static_cast<uint64_t>(st.st_dev) == held.dev &&
                           static_cast<uint64_t>(st.st_ino) == held.ino
                       ? Same::yes
                       : Same::no;
        if (errno == EBADF) return Same::no;
    }
    return Same::unknown;
}

// Whether fd is this process's own open of the table object, the one that
// holds its locks: through any other open its alive byte is seen locked.
// Before an owner id is claimed, or when the probe cannot answer, the
// object itself is enough: only a caller that opened the table's file
// itself could have put another open of it under this number.
Same own_open(int fd) {
    Same same = on_table_object(fd);
    if (same != Same::yes || held.self == 0) return same;
    return lock_probe(fd, F_WRLCK, alive_offset(held.self)) == 1 ? Same::no : Same::yes;
}

}  // namespace

SharedTable* platform_hold_table(TableUse use, uint64_t wait_ns, Refusal* why) {
    if (!hooks_in_place()) {
        refuse(why, "the fork and exit handlers cannot be registered (no memory); not used now");
        return nullptr;
    }
    HoldContext ctx = {use, nullptr};
    const PlaceUse place_use = {use_fresh, use_joined, &ctx};
    const long wait = wait_ns < uint64_t{LONG_MAX} ? static_cast<long>(wait_ns) : LONG_MAX;
    int fd = hold_user_object(table_object_name, &place_use, wait, why);
    struct stat st;
    if (fd >= 0 && sys_fstat(fd, &st) != 0) {
        refuse_with_errno(why, table_object_name, "fstat", errno);
        (void)sys_close(fd);  // released whatever it answers
        fd = -1;
    }
    if (fd < 0) {
        // A mapping left behind would keep the open, and so its locks, alive.
        if (ctx.table != nullptr && !unmap(ctx.table))
            platform_warn("the table's mapping cannot be let go after a refusal");
        return nullptr;
    }
    held = HeldObject{fd,    static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0,
                      sys_getpid(), mapped_kept_from_forks};
    return ctx.table;
}

void platform_let_go(SharedTable* t) {
    // Asked before the unmap, which may drop the last hold of our open.
    Same own = own_open(held.fd);
    // A fork child has no mapping when it was kept from forks.
    bool mapped_here = !held.kept_from_forks || sys_getpid() == held.holder;
    if (t != nullptr && mapped_here && !unmap(t))
        platform_warn("the table's mapping cannot be let go");
    // Never a file the caller put under its number, nor one not known to be ours.
    if (own == Same::yes) (void)sys_close(held.fd);  // released whatever it answers
    held = HeldObject{-1, 0, 0, 0, 0, false};
}

bool platform_claim_owner(uint64_t id) {
    if (!lock_byte(held.fd, F_OFD_SETLK, F_WRLCK, alive_offset(id))) return false;
    held.self = id;
    return true;
}

OwnerState platform_owner_state(uint64_t owner) {
    // Trusted only on the table object, before and after the probe (see the
    // top of this file). When the kernel cannot tell, nor can we: a lock is
    // never taken from a holder that might still be writing.
    const int fd = held.fd;
    if (on_table_object(fd) != Same::yes) return OwnerState::unknown;
    int locked = lock_probe(fd, F_WRLCK, alive_offset(owner));
    if (locked < 0 || on_table_object(fd) != Same::yes) return OwnerState::unknown;
    return locked != 0 ? OwnerState::alive : OwnerState::dead;
}

}  // namespace terv
