/* Preloaded into a client under test: the space of a table that it writes
 * afresh is reserved only after TERV_TEST_SLOW_FILL_US microseconds, so
 * that the object stays cut to nothing (and its holders byte locked for
 * writing) that long: a process that looks at the object meanwhile meets
 * that state, which it otherwise meets only by rare chance. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

static void wait_a_while(void) {
    const char* us = getenv("TERV_TEST_SLOW_FILL_US");
    if (us == NULL) return;
    long n = atol(us);
    struct timespec ts = {n / 1000000, (n % 1000000) * 1000};
    nanosleep(&ts, NULL);
}

int posix_fallocate(int fd, off_t offset, off_t len) {
    wait_a_while();
    int (*real)(int, off_t, off_t) = (int (*)(int, off_t, off_t))dlsym(RTLD_NEXT, "posix_fallocate");
    return real(fd, offset, len);
}

int posix_fallocate64(int fd, off64_t offset, off64_t len) {
    wait_a_while();
    int (*real)(int, off64_t, off64_t) =
        (int (*)(int, off64_t, off64_t))dlsym(RTLD_NEXT, "posix_fallocate64");
    return real(fd, offset, len);
}
