/* Query and update of two or more builds of the library side by side in one
 * run: each repetition loads each build in a fresh child process (dlopen),
 * times its queries and updates, and reports; repetitions interleave the
 * builds, so that load on the machine falls on all of them alike. Prints
 * the median ns per call of each build and its ratio to the first build's.
 * Run it with a table of its own (private_shm_run) and pinned (taskset).
 * Usage: terv-builds-bench [--smoke] LIBRARY...   (--smoke: a few calls,
 * to check that it runs; the figures then mean nothing) */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "TERV.h"

typedef void (*AtmFn)(uint32_t, P_ATM_CUSTOMER);

enum { max_builds = 8, repetitions = 9 };

static void set_text(uint8_t *field, size_t size, const char *text) {
    memset(field, 0, size);
    memcpy(field, text, strlen(text));
}

static void request(ATM_CUSTOMER *c, const char *checking, const char *savings) {
    memset(c, 0, sizeof *c);
    set_text(c->pin_number, sizeof c->pin_number, "80617");
    set_text(c->checking_balance, sizeof c->checking_balance, checking);
    set_text(c->savings_balance, sizeof c->savings_balance, savings);
}

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* Best of three batches of n calls, ns per call; updates alternate between
 * two records so that every call changes the entry. */
static double time_calls(AtmFn atm, uint32_t action, long n) {
    ATM_CUSTOMER c[2];
    request(&c[0], "1.00", "2.00");
    request(&c[1], "3.00", "4.00");
    double best = 0;
    for (int b = 0; b < 3; ++b) {
        double t0 = now_ns();
        for (long i = 0; i < n; ++i) {
            atm(action, &c[action == ATM_UPDATE ? (i & 1) : 0]);
            __asm__ __volatile__("" ::: "memory");
        }
        double ns = (now_ns() - t0) / (double)n;
        if (b == 0 || ns < best) best = ns;
    }
    if (strcmp((const char *)c[0].first_name, "Ilva") != 0) return -1; /* wrong record */
    return best;
}

/* In a child: loads the build, times it, writes query and update ns. */
static int measure(const char *library, long n, double out[2]) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        void *h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        AtmFn atm = h ? (AtmFn)dlsym(h, "ATM") : NULL;
        if (atm == NULL) {
            fprintf(stderr, "%s: %s\n", library, dlerror());
            _exit(1);
        }
        ATM_CUSTOMER c;
        request(&c, "", "");
        atm(ATM_QUERY, &c); /* attaches; not timed */
        double r[2] = {time_calls(atm, ATM_QUERY, n), time_calls(atm, ATM_UPDATE, n / 2)};
        _exit(write(fds[1], r, sizeof r) == (ssize_t)sizeof r && r[0] > 0 && r[1] > 0 ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], out, 2 * sizeof(double));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return got == (ssize_t)(2 * sizeof(double)) && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0
               ? 0
               : -1;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv) {
    int first = 1;
    long n = 4000000;
    int reps = repetitions;
    if (argc > 1 && strcmp(argv[1], "--smoke") == 0) {
        first = 2;
        n = 1000;
        reps = 1;
    }
    int builds = argc - first;
    if (builds < 1 || builds > max_builds) {
        fprintf(stderr, "usage: terv-builds-bench [--smoke] LIBRARY...\n");
        return 2;
    }
    static double query[max_builds][repetitions], update[max_builds][repetitions];
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < builds; ++k) {
            /* The builds in a different order in each repetition. */
            int b = (k + r) % builds;
            double v[2];
            if (measure(argv[first + b], n, v) != 0) {
                fprintf(stderr, "terv-builds-bench: %s failed\n", argv[first + b]);
                return 1;
            }
            query[b][r] = v[0];
            update[b][r] = v[1];
        }
    }
    printf("median of %d interleaved repetitions, ns per call (ratio to the first build)\n", reps);
    double q0 = 0, u0 = 0;
    for (int b = 0; b < builds; ++b) {
        double q = median(query[b], reps), u = median(update[b], reps);
        if (b == 0) {
            q0 = q;
            u0 = u;
        }
        printf("  query %6.2f (%.2f)  update %6.2f (%.2f)  %s\n", q, q / q0, u, u / u0,
               argv[first + b]);
    }
    return 0;
}
