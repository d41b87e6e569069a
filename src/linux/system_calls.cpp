// The Linux layer's table of calls (system_calls.h): each row starts on the
// real function, a fixed-arity wrapper of the C library's call.
#include "system_calls.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <syslog.h>

// One wrapper per call gives the C library's function the exact signature of its row, and the list
// in the header is then expanded three times over the same order: into a constant table of the
// wrappers, a writable table that starts out equal to it, and a name and failure kind for each
// call. A call from the layer loads its pointer from the writable table and lands in the wrapper,
// which passes the result and errno through unchanged.
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace terv {

namespace {

namespace real {
int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}
// The leading :: matters in these wrappers: a plain close(fd) would find this function itself and
// recurse without end.
int close(int fd) { return ::close(fd); }
int fcntl_lock(int fd, int cmd, struct flock* fl) { return ::fcntl(fd, cmd, fl); }
// fcntl is variadic, so its int and struct flock* forms need a row each; a function pointer has
// one fixed parameter list.
int fcntl_int(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    return ::fstatat(dirfd, path, st, flags);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
    return ::faccessat(dirfd, path, mode, flags);
}
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int statvfs(const char* path, struct statvfs* out) { return ::statvfs(path, out); }
int ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int posix_fallocate(int fd, off_t at, off_t size) { return ::posix_fallocate(fd, at, size); }
int getrlimit(int which, struct rlimit* out) {
    return ::getrlimit(static_cast<__rlimit_resource_t>(which), out);
}
void* mmap(void* at, size_t size, int prot, int flags, int fd, off_t offset) {
    return ::mmap(at, size, prot, flags, fd, offset);
}
int munmap(void* at, size_t size) { return ::munmap(at, size); }
int madvise(void* at, size_t size, int advice) { return ::madvise(at, size, advice); }
pid_t getpid() { return ::getpid(); }
int nanosleep(const struct timespec* t, struct timespec* left) { return ::nanosleep(t, left); }
int clock_gettime(clockid_t clock, struct timespec* out) { return ::clock_gettime(clock, out); }
// Sleeps only while *word still equals value, else fails at once with EAGAIN; t is a relative
// timeout, and null waits without limit. FUTEX_WAIT without the private flag also works across
// processes that map the same word.
long futex_wait(uint32_t* word, uint32_t value, const struct timespec* t) {
    return ::syscall(SYS_futex, word, FUTEX_WAIT, value, t, nullptr, 0);
}
long futex_wake(uint32_t* word, int count) {
    return ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}
uid_t geteuid() { return ::geteuid(); }
pid_t gettid() { return ::gettid(); }
// The line goes in as an argument, so a % in it is printed and not read as a format.
void syslog(int priority, const char* line) { ::syslog(priority, "%s", line); }
int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return ::pthread_atfork(prepare, parent, child);
}
int cxa_atexit(void (*fn)(void*), void* arg, void* dso) { return ::__cxa_atexit(fn, arg, dso); }
}  // namespace real

}  // namespace

#define TERV_CALL_REAL(name, ret, params, args, failure) &real::name,
constinit const SystemCalls real_system_calls = {TERV_LINUX_CALLS(TERV_CALL_REAL)};
constinit SystemCalls system_calls = {TERV_LINUX_CALLS(TERV_CALL_REAL)};
#undef TERV_CALL_REAL

// Indexed by Call, whose enumerators come from the same list: open is 0, openat 1, close 2.
constinit const SystemCallInfo system_call_info[static_cast<unsigned>(Call::count)] = {
#define TERV_CALL_INFO(name, ret, params, args, failure) {#name, Failure::failure},
    TERV_LINUX_CALLS(TERV_CALL_INFO)
#undef TERV_CALL_INFO
};

}  // namespace terv
