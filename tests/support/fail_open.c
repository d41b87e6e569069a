/* Preloaded into a client under test: the first COUNT opens of a file whose
 * last path component is NAME fail with error ERRNO, where
 * TERV_TEST_FAIL_OPEN is "NAME:ERRNO:COUNT" (ERRNO a number). Every other
 * open, and every open once COUNT have failed, goes to the C library; with
 * TERV_TEST_SLOW_OPEN "NAME:MS", each open of NAME does so MS ms late. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failed; /* opens failed so far in this process */

static void delay(const char* last) {
    const char* rule = getenv("TERV_TEST_SLOW_OPEN");
    char name[128];
    long ms;
    if (rule == NULL || sscanf(rule, "%127[^:]:%ld", name, &ms) != 2 || strcmp(last, name) != 0) return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int should_fail(const char* path) {
    const char* last = strrchr(path, '/');
    last = last ? last + 1 : path;
    delay(last);
    const char* rule = getenv("TERV_TEST_FAIL_OPEN");
    char name[128];
    int err, count;
    if (rule == NULL || sscanf(rule, "%127[^:]:%d:%d", name, &err, &count) != 3) return 0;
    if (strcmp(last, name) != 0 || __atomic_fetch_add(&failed, 1, __ATOMIC_RELAXED) >= count) return 0;
    errno = err;
    return 1;
}

typedef int (*openat_fn)(int, const char*, int, ...);

static int real_openat(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, symbol);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(dirfd, path, flags, mode);
}

#define MODE_ARG(flags, mode)                                      \
    mode_t mode = 0;                                               \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                         \
        va_list args;                                              \
        va_start(args, flags);                                     \
        mode = (mode_t)va_arg(args, int);                          \
        va_end(args);                                              \
    }

int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    return should_fail(path) ? -1 : real_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    return should_fail(path) ? -1 : real_openat("openat64", dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    return should_fail(path) ? -1 : real_openat("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARG(flags, mode)
    return should_fail(path) ? -1 : real_openat("openat64", AT_FDCWD, path, flags, mode);
}
