// Every call that the Linux layer makes into the C library for the system,
// through one table: one row per call, with its name, how it fails, the real
// function (real_system_calls) and the function the layer calls now
// (system_calls: the real one, unless a test has put another in its place). The layer never calls the C library for these
// directly: it calls sys_<name>(...), which goes through the row. A test
// build that links the layer's sources reaches the table (the module hides
// it and exports ATM alone); tests/system_calls_test.cpp fails when a layer
// object calls the C library outside it.
//
// Who writes a row: nobody in the library. A test replaces rows before its
// first call into the layer, or between calls of one thread; rows are plain
// pointers, read with a relaxed load at each call. None of these calls lies
// on the path of a query or of an uncontended update (the futex wake of an
// unlock is taken only when a waiter sleeps).
//
// How each call reports failure, for a test that makes it fail:
//   minus_one    returns -1 with errno set
//   after_call   does its work, then returns -1 with errno set (close:
//                Linux releases the descriptor whatever close answers)
//   error_number returns the error number (0 on success)
//   map_failed   returns MAP_FAILED with errno set
//   never        cannot fail (no row of a fault is made for it)
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>

namespace terv {

// X(name, return type, parameters, arguments, how it fails)
#define TERV_LINUX_CALLS(X)                                                                      \
    X(open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), minus_one)      \
    X(openat, int, (int dirfd, const char* path, int flags, mode_t mode),                         \
      (dirfd, path, flags, mode), minus_one)                                                       \
    X(close, int, (int fd), (fd), after_call)                                                     \
    X(fcntl_lock, int, (int fd, int cmd, struct flock* fl), (fd, cmd, fl), minus_one)              \
    X(fcntl_int, int, (int fd, int cmd, int arg), (fd, cmd, arg), minus_one)                      \
    X(fstat, int, (int fd, struct stat* st), (fd, st), minus_one)                                 \
    X(fstatat, int, (int dirfd, const char* path, struct stat* st, int flags),                    \
      (dirfd, path, st, flags), minus_one)                                                         \
    X(faccessat, int, (int dirfd, const char* path, int mode, int flags),                         \
      (dirfd, path, mode, flags), minus_one)                                                       \
    X(fchmod, int, (int fd, mode_t mode), (fd, mode), minus_one)                                  \
    X(statvfs, int, (const char* path, struct statvfs* out), (path, out), minus_one)              \
    X(ftruncate, int, (int fd, off_t size), (fd, size), minus_one)                                \
    X(posix_fallocate, int, (int fd, off_t at, off_t size), (fd, at, size), error_number)         \
    X(getrlimit, int, (int which, struct rlimit* out), (which, out), minus_one)                   \
    X(mmap, void*, (void* at, size_t size, int prot, int flags, int fd, off_t offset),             \
      (at, size, prot, flags, fd, offset), map_failed)                                             \
    X(munmap, int, (void* at, size_t size), (at, size), minus_one)                                \
    X(madvise, int, (void* at, size_t size, int advice), (at, size, advice), minus_one)           \
    X(getpid, pid_t, (), (), never)                                                                \
    X(nanosleep, int, (const struct timespec* t, struct timespec* left), (t, left), minus_one)    \
    X(clock_gettime, int, (clockid_t clock, struct timespec* out), (clock, out), minus_one)       \
    X(futex_wait, long, (uint32_t* word, uint32_t value, const struct timespec* t),               \
      (word, value, t), minus_one)                                                                 \
    X(futex_wake, long, (uint32_t* word, int count), (word, count), minus_one)                    \
    X(geteuid, uid_t, (), (), never)                                                               \
    X(gettid, pid_t, (), (), never)                                                                \
    X(syslog, void, (int priority, const char* line), (priority, line), never)                    \
    X(pthread_atfork, int, (void (*prepare)(), void (*parent)(), void (*child)()),                \
      (prepare, parent, child), error_number)                                                      \
    X(cxa_atexit, int, (void (*fn)(void*), void* arg, void* dso), (fn, arg, dso), error_number)

enum class Failure { minus_one, after_call, error_number, map_failed, never };

enum class Call : unsigned {
#define TERV_CALL_ID(name, ret, params, args, failure) name,
    TERV_LINUX_CALLS(TERV_CALL_ID)
#undef TERV_CALL_ID
        count
};

// The rows: what the layer calls now.
struct SystemCalls {
// (A type and a parameter list cannot stand in parentheses.)
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TERV_CALL_SLOT(name, ret, params, args, failure) ret(*name) params;
    TERV_LINUX_CALLS(TERV_CALL_SLOT)
#undef TERV_CALL_SLOT
};

// Both constant-initialized (constinit where they are defined).
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern SystemCalls system_calls;  // what the layer calls now
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern const SystemCalls real_system_calls;  // the C library's, as at the start

struct SystemCallInfo {
    const char* name;
    Failure failure;
};
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern const SystemCallInfo system_call_info[static_cast<unsigned>(Call::count)];

// The accessors sys_<name>(...).
// NOLINTBEGIN(bugprone-macro-parentheses): a parameter list, an argument list
#define TERV_CALL_ACCESSOR(name, ret, params, args, failure)                 \
    inline ret sys_##name params {                                           \
        return __atomic_load_n(&system_calls.name, __ATOMIC_RELAXED) args;   \
    }
// NOLINTEND(bugprone-macro-parentheses)
TERV_LINUX_CALLS(TERV_CALL_ACCESSOR)
#undef TERV_CALL_ACCESSOR

}  // namespace terv
