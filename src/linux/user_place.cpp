// The place of a user's shared object, and the checks that keep it the
// user's own.
//
// Two places, both named from geteuid() alone (never from the environment:
// XDG_RUNTIME_DIR is unset under cron and inherited across su and sudo), so
// that every process of the user, 32-bit or 64-bit, computes the same names:
//   runtime   /run/user/<euid>/<name>   the user's runtime directory, made by
//             logind as root, owned by the user, mode 0700: nobody else can
//             put anything there.
//   fallback  /dev/shm/<name>-<euid>    for machines without logind. Anyone
//             may create names in /dev/shm, so what stands there is checked.
//
// Checks. A directory is opened O_DIRECTORY|O_NOFOLLOW: the runtime
// directory must be owned by the user with no group or other bits; /dev/shm
// must belong to root or the user and, when its group or anyone may write
// it, be sticky (else they could rename the user's object away).
// The object is examined with fstatat (no link followed) before it is opened,
// so a squatter's object is never opened at all, then opened with openat
// O_NOFOLLOW|O_NONBLOCK (a lease or a FIFO cannot stall the open) and checked
// again on the descriptor: a regular file owned by the user, no group or
// other bits, exactly one link. An object this code creates gets mode 0600
// by fchmod, whatever the umask. No descriptor this code keeps (object or
// directory) is 0, 1 or 2: one opened there is moved above 2 at once, so
// that a process started with those closed cannot write its output into it.
// Nothing is changed through a descriptor (no fchmod, no lock, no write,
// truncate or map) before fstat shows it on the device and inode of the file
// at the name, and a low number is closed only while it still holds that
// file: a caller's thread may put a file of its own there in the instant
// ours sits there (clear_of_stdio).
//
// Choice rule: the two places must never both have holders, although the
// runtime directory comes (a user logs in while a cron job holds the
// fallback) and goes. The choice is made while holding the choice lock, an
// exclusive lock on place_choice_byte of the fallback object:
//   1. the fallback has holders (place_holders_byte is locked): use it;
//   2. else the runtime object, if its directory and it pass their checks;
//   3. else the fallback.
// The chosen object's holders lock is taken before the choice lock is let
// go, so the next chooser sees it. A fallback that fails its checks (another
// user's squat) cannot hold the user's object, so skipping it, and choosing
// without a choice lock, is safe: every process of the user then finds the
// same squat and goes to the runtime directory (or is refused). A process
// that fails to open a fallback that passes its checks (or is missing and
// could be made) is refused instead (place_could_be_used): another
// process may hold the choice lock at that moment, and two choosers, one of
// them without the lock, could each start an object in its own place.
// Never two objects: a process that cannot use one place's object goes to
// the other place only when it knows that object has no holders
// (refused_object_held). The object is looked at read-only through its
// path, whatever its directory's checks say: a regular file of the user's
// own that is held (its mode was changed, it was given a second link, or its
// directory's mode was changed, after processes took it) keeps the other
// place from being used; so does one that cannot be looked at (no descriptor
// or memory left, EACCES, any error of the moment): that is a refusal,
// retried later, never a second object. Nothing there, or no regular file
// of the user's (only root can give a file away), holds nothing. Nor does a
// process's own failure to open a runtime object that others could use
// (place_could_be_used) send it to the fallback: it is refused, so that a
// process short of descriptors never moves the user's table. The choice
// lock keeps the fallback object open while the runtime directory and
// object are opened: a first call with fewer than 3 free descriptors cannot
// open the runtime object and is refused. The runtime object is looked at
// under the choice lock, so no process can start holding it meanwhile: the
// only ones choosing without that lock are those for which no process can
// take it, and they all choose the runtime directory.
// When logind removes the runtime directory at the final logout while
// processes still hold the object there (only without lingering), those keep
// their now nameless object and new processes start on the fallback: the
// runtime directory cannot be found again once gone.
//
// Holding: try place_holders_byte exclusively. Who gets it holds the object
// alone and writes it afresh (PlaceUse::fresh), then converts the lock to a
// shared one (atomic). Otherwise, when the kernel says another holds it, it
// waits for the shared lock, which waits out a process that is writing it
// afresh, then asks whether any other process holds it: when none does
// (those it waited for have gone, or the try failed for no holder), it
// tries the exclusive lock again rather than join what nobody holds. A
// crash at any step leaves nothing behind: locks die with their holder, and
// an unfinished fresh write is redone by the next process that finds
// nobody holding. The choice lock is let go once the holders lock is
// taken; an unlock that fails gives the hold up (closing drops the lock).
//
// Cannot tell: every look at a lock has three answers (held, free, or the
// kernel cannot tell). "Cannot tell" is a refusal, retried later, never
// taken as held (which could send a process to the other place) nor as free
// (which could start a second object beside its holders).
//
// One set of facts: the facts the choice rule looks at are gathered by one
// function (gather_facts) for a process that holds the object and for
// terv-stat's survey, which looks only: it makes nothing, takes no lock,
// and opens objects read-only, judged as a holder's read-write open would be.
//
// No lock is waited for without bound: a process of the user stopped while
// holding the choice lock or writing the object afresh makes the others
// refuse (they retry later) instead of hanging every call; a lock call
// interrupted by signals without end gives up after 100 tries.
//
// Ending: closing the descriptor (exit, SIGKILL, exec through O_CLOEXEC, or
// an explicit close) drops every lock of this open, and with the last holder
// gone the next process writes the object afresh.

#include "user_place.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "system_calls.h"

namespace terv {

namespace {

constexpr const char* runtime_root = "/run/user";
constexpr const char* fallback_dir = "/dev/shm";
constexpr int object_missing = -2;

struct Place {
    char dir[64];
    char name[96];
    char path[160];
};


// False when a name does not fit: a cut name would be some other object.
bool make_place(Place* p, bool runtime, const char* name) {
    unsigned uid = static_cast<unsigned>(sys_geteuid());
    if (runtime) {
        if (!fits(snprintf(p->dir, sizeof p->dir, "%s/%u", runtime_root, uid), sizeof p->dir) ||
            !fits(snprintf(p->name, sizeof p->name, "%s", name), sizeof p->name))
            return false;
    } else {
        if (!fits(snprintf(p->dir, sizeof p->dir, "%s", fallback_dir), sizeof p->dir) ||
            !fits(snprintf(p->name, sizeof p->name, "%s-%u", name, uid), sizeof p->name))
            return false;
    }
    return fits(snprintf(p->path, sizeof p->path, "%s/%s", p->dir, p->name), sizeof p->path);
}

// Both places of `name`; false with why filled when a name is too long.
bool make_places(Place* fb, Place* rt, const char* name, Refusal* why) {
    if (make_place(fb, false, name) && make_place(rt, true, name)) return true;
    refuse(why, "the object name \"%.40s\" is too long for its place; not used", name);
    return false;
}

// Whether some process holds an object: three answers. When the kernel
// cannot tell, neither can we: the caller refuses (and retries later), for
// an object taken as free could be started afresh beside its holders, and
// one taken as held could send a process to the other place.
enum class Held { no, yes, unknown };

Held holders_of(int fd) {
    int locked = lock_probe(fd, F_WRLCK, place_holders_byte);
    return locked < 0 ? Held::unknown : locked != 0 ? Held::yes : Held::no;
}

// Whether a lock that conflicts with `type` on byte `at` stays for the whole
// budget (a stalled process), looked at without taking anything.
bool lock_stays(int fd, short type, off_t at) {
    return answer_within([&](int64_t) { return lock_probe(fd, type, at) == 1 ? -1 : 0; },
                         place_lock_budget_ns, true);
}

// Closes a descriptor of ours. Linux releases the number whatever close
// answers (EINTR and EIO are the file's own news, of no concern to an object
// that is only locked and mapped), so there is nothing to retry.
void release(int fd) {
    if (fd >= 0) (void)sys_close(fd);
}

}  // namespace

bool stat_descriptor(int fd, struct stat* st) {
    return sys_fstat(fd, st) == 0 || (errno != EBADF && sys_fstatat(fd, "", st, AT_EMPTY_PATH) == 0);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor moved above standard input, output and error: a process
// started with those closed would otherwise get the object there and write
// its ordinary output into it. The copy above 2 is kept only when it is the
// file at `path` (no link followed): a caller's thread may put a file of its
// own under that low number (dup2) in the instant ours sits there, and the
// copy is then of the caller's file. The low number is closed only when it
// still holds the same file as the copy; otherwise it is the caller's and
// is left alone. -1 with errno set when no descriptor is free, or (EAGAIN)
// when what was opened is not the file at path; a failed open (fd -1) is
// passed on with its errno. (Between the look and the close the caller may
// still put a file there: see TERV(7).)
int clear_of_stdio(int fd, const char* path) {
    if (fd < 0 || fd > 2) return fd;
    int moved = sys_fcntl_int(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    if (moved < 0) {
        // Nothing to compare with: the number was ours a moment ago.
        release(fd);
        errno = err;
        return -1;
    }
    struct stat copy, low, named;
    if (!stat_descriptor(moved, &copy) ||
        sys_fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, copy)) {
        // Not the file at the name: the caller's, put under the low number.
        // (Or the name was given to another file in this instant: then the
        // low number keeps our open, which holds no lock.)
        release(moved);  // a copy: the caller's own descriptor stays open
        errno = EAGAIN;
        return -1;
    }
    if (stat_descriptor(fd, &low) && same_file(low, copy)) release(fd);
    return moved;
}

bool dir_ok(const struct stat& st, const Place& p, bool runtime, Refusal* why);

int open_dir(const Place& p, bool runtime, Refusal* why) {
    int fd = clear_of_stdio(sys_open(p.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0), p.dir);
    if (fd < 0) {
        int err = errno;
        struct stat link;
        if ((err == ENOTDIR || err == ELOOP) && sys_fstatat(AT_FDCWD, p.dir, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            refuse(why, "%s is a symbolic link; not used", p.dir);
        else
            refuse(why, "%s: %s; not used", p.dir, ErrorText(err).text);
        return -1;
    }
    struct stat st;
    bool ok = false;
    if (sys_fstat(fd, &st) != 0)
        refuse(why, "%s: %s; not used", p.dir, ErrorText(errno).text);
    else
        ok = dir_ok(st, p, runtime, why);
    if (!ok) release(fd);
    return ok ? fd : -1;
}

bool dir_ok(const struct stat& st, const Place& p, bool runtime, Refusal* why) {
    uid_t me = sys_geteuid();
    bool ok = false;
    if (st.st_uid != me && (runtime || st.st_uid != 0))  // /dev/shm may be root's
        refuse(why, "%s belongs to uid %u; not used", p.dir, static_cast<unsigned>(st.st_uid));
    else if (runtime && (st.st_mode & 077) != 0)
        refuse(why, "%s is open to others (mode %04o); not used", p.dir,
               static_cast<unsigned>(st.st_mode & 07777));
    else if (!runtime && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
        // Others who may write it could rename or remove the user's object.
        refuse(why, "%s may be written by others (mode %04o) and is not sticky; not used", p.dir,
               static_cast<unsigned>(st.st_mode & 07777));
    else
        ok = true;
    return ok;
}

bool object_ok(const struct stat& st, const Place& p, Refusal* why) {
    if (st.st_uid != sys_geteuid())
        refuse(why, "%s belongs to uid %u; not used", p.path, static_cast<unsigned>(st.st_uid));
    else if (!S_ISREG(st.st_mode))
        refuse(why, "%s is not a regular file; not used", p.path);
    else if ((st.st_mode & 077) != 0)
        refuse(why, "%s is open to others (mode %04o); not used", p.path,
               static_cast<unsigned>(st.st_mode & 07777));
    else if (st.st_nlink != 1)
        refuse(why, "%s has %lu links; not used", p.path, static_cast<unsigned long>(st.st_nlink));
    else
        return true;
    return false;
}

// The object in the open directory dirfd, checked before and after opening.
// create: make it (mode 0600) when missing, and open it read-write;
// otherwise (look only) open an existing one read-only, refused as the
// read-write open would be, or return object_missing.
int open_object(int dirfd, const Place& p, bool create, Refusal* why) {
    const int flags = (create ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        bool exists = sys_fstatat(dirfd, p.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) {
            refuse(why, "%s: %s; not used", p.path, ErrorText(errno).text);
            return -1;
        }
        if (exists && !object_ok(st, p, why)) return -1;
        if (!exists && !create) {
            refuse(why, "%s does not exist yet", p.path);
            return object_missing;
        }
        int fd = clear_of_stdio(sys_openat(dirfd, p.name, flags | (exists ? 0 : O_CREAT | O_EXCL), 0600),
                                p.path);
        if (fd < 0) {
            // Created or removed by someone else between the look and the open.
            // (EAGAIN: what was opened is not the file at the name.)
            if (errno == EEXIST || errno == EAGAIN || (errno == ENOENT && exists)) continue;
            refuse(why, "%s cannot be opened: %s; not used", p.path, ErrorText(errno).text);
            return -1;
        }
        // Nothing is changed through a descriptor before it is known to hold
        // the file at the name: the one looked at, or the one just made.
        struct stat opened, named;
        if (sys_fstat(fd, &opened) != 0 ||
            (!exists && sys_fstatat(dirfd, p.name, &named, AT_SYMLINK_NOFOLLOW) != 0)) {
            refuse(why, "%s: %s; not used", p.path, ErrorText(errno).text);
            release(fd);
            return -1;
        }
        if (!same_file(opened, exists ? st : named)) {
            release(fd);
            continue;  // replaced meanwhile
        }
        st = opened;
        if (!exists && (sys_fchmod(fd, 0600) != 0 || sys_fstat(fd, &st) != 0)) {
            refuse(why, "%s: %s; not used", p.path, ErrorText(errno).text);
            release(fd);
            return -1;
        }
        if (!object_ok(st, p, why)) {
            release(fd);
            return -1;
        }
        // Looked at read-only, judged as the read-write open of a holder
        // would be (the kernel's answer for the effective ids).
        if (!create && sys_faccessat(dirfd, p.name, R_OK | W_OK, AT_EACCESS) != 0) {
            refuse(why, "%s cannot be opened: %s; not used", p.path, ErrorText(errno).text);
            release(fd);
            return -1;
        }
        return fd;
    }
    refuse(why, "%s keeps changing; not used", p.path);
    return -1;
}

// Whether a place's object, which this process could not use, may be the
// user's table all the same: a file of the user's own whose mode was changed,
// that was given a second link, or that sits in a directory whose mode was
// changed after processes took it, or one that this process failed to open
// (no descriptor or memory left, an error of the moment). Looked at
// read-only through its path, whatever its directory's checks say; nothing
// is written. `unknown` when it cannot be told: the caller refuses then.

Held refused_object_held(const Place& p) {
    struct stat st;
    if (sys_fstatat(AT_FDCWD, p.path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Held::no : Held::unknown;
    // Another user's file, or no file: never the user's table (only root
    // can give a file away).
    if (!S_ISREG(st.st_mode) || st.st_uid != sys_geteuid()) return Held::no;
    int fd = clear_of_stdio(sys_open(p.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), p.path);
    if (fd < 0) return errno == ENOENT ? Held::no : Held::unknown;
    struct stat again;
    Held held = Held::unknown;
    if (sys_fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
        held = holders_of(fd);
    release(fd);
    return held;
}

int open_place(const Place& p, bool runtime, bool create, Refusal* why) {
    int dirfd = open_dir(p, runtime, why);
    if (dirfd < 0) return -1;
    int fd = open_object(dirfd, p, create, why);
    release(dirfd);
    return fd;
}

bool refuse_errno(Refusal* why, const Place& p, const char* what, int err) {
    refuse(why, "%s: %s: %s; not used now", p.path, what, ErrorText(err).text);
    return false;
}

// Holds the object at fd (see "Holding" above); false with why filled.
// Three answers at every step: the exclusive try got it, another process
// holds it, or the kernel cannot tell (a refusal). A process that holds it
// shared finds out whether it is alone: then the holders it waited for have
// gone, or the try failed for nothing, and the object is not what a live
// holder left: it tries again for the exclusive lock rather than join a
// table that nobody holds.
bool hold(int fd, const Place& p, const PlaceUse* use, long wait_ns, Refusal* why) {
    for (int round = 0; round < 3; ++round) {
        if (lock_byte(fd, F_OFD_SETLK, F_WRLCK, place_holders_byte)) {
            if (use != nullptr && !use->fresh(fd, p.path, use->ctx, why)) return false;
            if (lock_byte(fd, F_OFD_SETLK, F_RDLCK, place_holders_byte)) return true;
            return refuse_errno(why, p, "holders lock", errno);
        }
        if (!lock_held_by_another(errno)) return refuse_errno(why, p, "holders lock", errno);
        ByteLockWait got = lock_byte_within(fd, F_RDLCK, place_holders_byte, wait_ns);
        if (got == ByteLockWait::failed) return refuse_errno(why, p, "holders lock", errno);
        if (got != ByteLockWait::locked) {
            refuse(why, "%s %s", p.path, being_set_up_text);
            return false;
        }
        Held others = holders_of(fd);
        if (others == Held::unknown) return refuse_errno(why, p, "holders", errno);
        if (others == Held::yes) return use == nullptr || use->joined(fd, p.path, use->ctx, why);
    }
    refuse(why, "%s keeps changing hands; not used now", p.path);
    return false;
}

void combine(Refusal* why, const Refusal& runtime, const Refusal& fallback,
             bool runtime_dir_exists) {
    if (runtime_dir_exists)
        refuse(why, "%s; %s", runtime.reason, fallback.reason);
    else
        refuse(why, "%s", fallback.reason);
}

// Whether a missing object could be made in p's directory, as the next
// process would try: not when the directory does not let this user make a
// name in it (a /dev/shm of mode 0755), nor when its file system has no
// inode left (then that process goes on to the other place, or is refused).
// Three answers: an error of the moment is "cannot tell".
enum class Answer { no, yes, unknown };

Answer can_create(const Place& p, Refusal* why) {
    // The kernel's answer for the effective ids, as the open would get it.
    if (sys_faccessat(AT_FDCWD, p.dir, W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOSYS) {
        const int err = errno;
        const bool answer = err == EACCES || err == EPERM || err == EROFS;
        refuse(why, answer ? "%s cannot be opened: %s; not used"
                           : "%s: whether it can be made cannot be told: %s; not used now",
               p.path, ErrorText(err).text);
        return answer ? Answer::no : Answer::unknown;
    }
    struct statvfs vfs;
    if (sys_statvfs(p.dir, &vfs) != 0) {
        refuse(why, "%s: whether there is room cannot be told: %s; not used now", p.path,
               ErrorText(errno).text);
        return Answer::unknown;
    }
    // f_files is 0 where the file system keeps no count of inodes.
    if (vfs.f_files == 0 || vfs.f_favail != 0) return Answer::yes;
    refuse(why, "no room for a new file in the file system of %s", p.path);
    return Answer::no;
}

// Whether a process of the user could use the place's object: its directory
// and the object pass their checks, or the object is missing and can be
// made. A process that could not open it then failed by an error of its own
// (no descriptor or memory left, an error of the moment). Cannot tell: yes.
// Such a process must not choose the other place: for the fallback, another
// process could be choosing under the choice lock at that moment (and this
// one would choose without it); for the runtime object, this process's own
// shortage would move the user's table to /dev/shm.
bool place_could_be_used(const Place& p, bool runtime) {
    struct stat st;
    Refusal ignored = {};
    if (sys_fstatat(AT_FDCWD, p.dir, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (!S_ISDIR(st.st_mode) || !dir_ok(st, p, runtime, &ignored)) return false;
    if (sys_fstatat(AT_FDCWD, p.path, &st, AT_SYMLINK_NOFOLLOW) == 0) return object_ok(st, p, &ignored);
    return errno != ENOENT || can_create(p, &ignored) != Answer::no;  // cannot tell: it could
}

// What the choice rule looks at: whether each place's object can be used
// by this process, whether it has holders, and whether a place that cannot
// be used keeps the other one from being used (blocks: its object is held,
// or may be, or others could use it).
struct PlaceFacts {
    bool fallback_usable, fallback_held, fallback_blocks;
    bool runtime_usable, runtime_blocks;
};

// The choice rule (see the top of this file): for a process that holds the
// object (hold_user_object) and for a survey (survey_user_object) alike.
PlaceKind choose(const PlaceFacts& f) {
    if (f.fallback_held) return PlaceKind::fallback;
    if (f.fallback_blocks || f.runtime_blocks) return PlaceKind::none;
    if (f.runtime_usable) return PlaceKind::runtime;
    return f.fallback_usable ? PlaceKind::fallback : PlaceKind::none;
}


// The facts of both places and the descriptors they were found through,
// gathered alike for holding and for looking (survey_user_object), so that
// terv-stat's verdict is the one the library comes to.
struct Gathered {
    PlaceFacts facts = {};
    int fb_fd = -1, rt_fd = -1;  // look only: object_missing where nothing is
    bool runtime_looked_at = false;
    bool choice_kept = false;
    bool cannot_tell = false;  // of the runtime place, looked at for the report alone
    Refusal fb_why = {}, rt_why = {};
};

// A place's object as this process finds it. Hold: opened read-write, made
// when missing. Look: opened read-only, judged as the read-write open would
// be; a missing one is usable where the next process could make it.
// *unknown when it cannot be told whether a missing one could be made (the
// survey then refuses: the next process might make it there, or not).
bool find_object(const Place& p, bool runtime, bool look, int* fd, Refusal* why,
                 bool* unknown) {
    *fd = open_place(p, runtime, !look, why);
    if (*fd >= 0 || !look || *fd != object_missing) return *fd >= 0;
    const Answer can = can_create(p, why);
    if (can == Answer::unknown) *unknown = true;
    return can == Answer::yes;
}

// The choice rule's facts (see the top of this file). Hold: the choice lock
// is taken (waiting wait_ns at most) and kept on return while g->fb_fd is
// open; look: nothing is taken, a kept choice lock is waited out for the
// budget. False with why filled when the facts cannot be had (the choice
// lock kept, holders that cannot be told); descriptors are closed then.
bool gather_facts(const Place& fb, const Place& rt, bool look, long wait_ns, Gathered* g,
                  Refusal* why) {
    PlaceFacts& f = g->facts;
    bool fb_unknown = false, rt_unknown = false;
    f.fallback_usable = find_object(fb, false, look, &g->fb_fd, &g->fb_why, &fb_unknown);
    // Its holders keep the user's table there (or may: this process cannot
    // tell), or another process may be choosing under its choice lock: a
    // table in the runtime directory now could split the user's processes
    // between two.
    f.fallback_blocks = !f.fallback_usable &&
                        (refused_object_held(fb) != Held::no || place_could_be_used(fb, false));
    if (g->fb_fd >= 0) {
        g->choice_kept =
            look ? lock_stays(g->fb_fd, F_WRLCK, place_choice_byte)
                 : lock_byte_within(g->fb_fd, F_WRLCK, place_choice_byte, wait_ns) != ByteLockWait::locked;
        const Held holders = g->choice_kept ? Held::no : holders_of(g->fb_fd);
        if (g->choice_kept) refuse(why, "%s: %s", fb.path, choice_kept_text);
        else if (holders == Held::unknown) refuse_errno(why, fb, "holders", errno);
        if (g->choice_kept || holders == Held::unknown) {
            release(g->fb_fd);  // drops the choice lock with it
            g->fb_fd = -1;
            return false;
        }
        f.fallback_held = holders == Held::yes;
    }
    if (!f.fallback_held && !f.fallback_blocks) {
        g->runtime_looked_at = true;
        f.runtime_usable = find_object(rt, true, look, &g->rt_fd, &g->rt_why, &rt_unknown);
        // The same the other way round: the runtime object that this process
        // cannot use may be held, or it cannot be told, or others could use
        // it (see the top). (Without the fallback nothing is chosen anyway.)
        f.runtime_blocks = !f.runtime_usable && f.fallback_usable &&
                           (refused_object_held(rt) != Held::no || place_could_be_used(rt, true));
    }
    if (fb_unknown || rt_unknown) {
        refuse(why, "%s", (fb_unknown ? g->fb_why : g->rt_why).reason);
        return false;
    }
    return true;
}

// Why nothing is chosen from the gathered facts.
void refuse_choice(const Gathered& g, const Place& rt, Refusal* why) {
    if (g.facts.fallback_blocks)
        refuse(why, "%s", g.fb_why.reason);
    else if (g.facts.fallback_usable)
        refuse(why, "%s", g.rt_why.reason);  // the fallback waits for the runtime object's holders
    else {
        struct stat st;
        combine(why, g.rt_why, g.fb_why, sys_fstatat(AT_FDCWD, rt.dir, &st, 0) == 0);
    }
}

}  // namespace

int hold_user_object(const char* name, const PlaceUse* use, long wait_ns, Refusal* why) {
    Place fb, rt;
    if (!make_places(&fb, &rt, name, why)) return -1;
    Gathered g;
    if (!gather_facts(fb, rt, false, wait_ns, &g, why)) return -1;
    const PlaceKind chosen = choose(g.facts);
    const bool on_fallback = chosen == PlaceKind::fallback;
    int fd = on_fallback ? g.fb_fd : chosen == PlaceKind::runtime ? g.rt_fd : -1;
    bool held = false;
    if (fd >= 0) held = hold(fd, on_fallback ? fb : rt, use, wait_ns, why);
    else refuse_choice(g, rt, why);
    // Let go of the choice: close the fallback when it was not chosen,
    // otherwise drop only the choice byte. A choice lock that cannot be let
    // go would keep every other process of the user out for this process's
    // life: the hold is given up instead (closing drops every lock of the
    // open, once the caller's mapping of it is gone too).
    if (g.fb_fd >= 0 && !on_fallback) release(g.fb_fd);
    if (on_fallback && held && !lock_byte(fd, F_OFD_SETLK, F_UNLCK, place_choice_byte))
        held = refuse_errno(why, fb, "choice lock", errno);
    if (!held && fd >= 0) {
        release(fd);
        fd = -1;
    }
    return fd;
}

int open_user_object(const char* name, Refusal* why) {
    return hold_user_object(name, nullptr, place_lock_budget_ns, why);
}

bool user_object_path(const char* name, PlaceKind kind, char* out, unsigned long size) {
    Place p;
    if (kind == PlaceKind::none || !make_place(&p, kind == PlaceKind::runtime, name)) return false;
    return fits(snprintf(out, size, "%s", p.path), size);
}

int open_user_object_in(const char* name, PlaceKind kind, Refusal* why) {
    Place fb, rt;
    if (!make_places(&fb, &rt, name, why)) return -1;
    const bool runtime = kind == PlaceKind::runtime;
    const Place& p = runtime ? rt : fb;
    int fd = open_place(p, runtime, true, why);
    if (fd >= 0 && !hold(fd, p, nullptr, place_lock_budget_ns, why)) {
        release(fd);
        fd = -1;
    }
    return fd;
}

void survey_user_object(const char* name, PlaceSurvey* out) {
    *out = PlaceSurvey{};
    out->fd = -1;
    out->chosen = PlaceKind::none;
    Place fb, rt;
    if (!make_places(&fb, &rt, name, &out->refusal)) {
        out->runtime_why = out->fallback_why = out->refusal;
        return;
    }
    static_assert(sizeof out->runtime_path == sizeof rt.path, "a place's path fits the survey");
    static_assert(sizeof out->fallback_path == sizeof fb.path, "a place's path fits the survey");
    memcpy(out->runtime_path, rt.path, sizeof rt.path);
    memcpy(out->fallback_path, fb.path, sizeof fb.path);

    // The library's own path, looking only.
    Gathered g;
    if (gather_facts(fb, rt, true, place_lock_budget_ns, &g, &out->refusal)) {
        out->chosen = choose(g.facts);
        if (out->chosen == PlaceKind::none) refuse_choice(g, rt, &out->refusal);
    }
    out->choice_stuck = g.choice_kept;
    // For the report: the runtime place too, where the choice did not need it.
    if (!g.runtime_looked_at)
        g.facts.runtime_usable = find_object(rt, true, true, &g.rt_fd, &g.rt_why, &g.cannot_tell);
    out->fallback_usable = g.facts.fallback_usable;
    out->runtime_usable = g.facts.runtime_usable;
    out->fallback_why = g.fb_why;
    out->runtime_why = g.rt_why;
    out->fallback_held = g.facts.fallback_held;
    out->runtime_held = g.rt_fd >= 0 && holders_of(g.rt_fd) != Held::no;
    if (out->chosen == PlaceKind::runtime) {
        out->fd = g.rt_fd;
        g.rt_fd = -1;
    } else if (out->chosen == PlaceKind::fallback) {
        out->fd = g.fb_fd;
        g.fb_fd = -1;
    }
    out->setup_stuck = out->fd >= 0 && lock_stays(out->fd, F_RDLCK, place_holders_byte);
    release(g.rt_fd);
    release(g.fb_fd);
}

}  // namespace terv
