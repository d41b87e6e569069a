/* Query and update against TERV.DLL on Windows (under Wine here), beside an
 * in-process floor built by the same compiler: the same lookup and 64-byte
 * copy in a private two-entry table, called through a pointer as ATM is.
 * Prints ns per call, best of the repetitions, and the query's ratio to the
 * floor. Usage: terv-bench-win [--smoke]   (--smoke: a few calls, to check
 * that it runs; the figures then mean nothing) */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "TERV.h"

typedef void(TERV_CALL *AtmFn)(uint32_t, P_ATM_CUSTOMER);

static ATM_CUSTOMER local_table[2];

static void set_text(uint8_t *field, size_t size, const char *text) {
    memset(field, 0, size);
    memcpy(field, text, strlen(text));
}

static void make(ATM_CUSTOMER *c, const char *first, const char *last, const char *pin,
                 const char *checking, const char *savings) {
    set_text(c->first_name, sizeof c->first_name, first);
    set_text(c->last_name, sizeof c->last_name, last);
    set_text(c->pin_number, sizeof c->pin_number, pin);
    set_text(c->checking_balance, sizeof c->checking_balance, checking);
    set_text(c->savings_balance, sizeof c->savings_balance, savings);
}

/* What ATM_QUERY does, with nothing shared with anyone. */
static __attribute__((noinline)) void TERV_CALL local_find_and_copy(uint32_t action,
                                                                    P_ATM_CUSTOMER c) {
    (void)action;
    for (int k = 0; k < 2; ++k) {
        const ATM_CUSTOMER *e = &local_table[k];
        size_t i = 0;
        while (i < sizeof e->pin_number && e->pin_number[i] == c->pin_number[i] &&
               e->pin_number[i] != 0)
            ++i;
        if (i < sizeof e->pin_number && e->pin_number[i] == c->pin_number[i]) {
            memcpy(c, e, sizeof *e);
            return;
        }
    }
}

static AtmFn volatile floor_entry = local_find_and_copy;
static AtmFn volatile atm_entry;

static double now_ns(void) {
    static LARGE_INTEGER freq;
    LARGE_INTEGER t;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1e9 / (double)freq.QuadPart;
}

/* ns per call of n calls of entry with action on a copy of request. */
static double time_calls(AtmFn entry, uint32_t action, const ATM_CUSTOMER *request, long n) {
    ATM_CUSTOMER c = *request;
    double start = now_ns();
    for (long i = 0; i < n; ++i) {
        entry(action, &c);
        __asm__ __volatile__("" : : "r"(&c) : "memory");
    }
    return (now_ns() - start) / (double)n;
}

int main(int argc, char **argv) {
    int smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    long n = smoke ? 1000 : 20000000;
    int repetitions = smoke ? 1 : 5;
    make(&local_table[0], "Ilva", "Perek", "80617", "7890.03", "15384.42");
    make(&local_table[1], "Oms", "Tulve", "29058", "34.23", "196.44");

    HMODULE terv = LoadLibraryA("TERV");
    if (terv == NULL) {
        fprintf(stderr, "terv-bench-win: cannot load TERV.DLL (error %lu)\n", GetLastError());
        return 1;
    }
    atm_entry = (AtmFn)(void (*)(void))GetProcAddress(terv, "ATM");
    if (atm_entry == NULL) {
        fprintf(stderr, "terv-bench-win: TERV.DLL has no ATM\n");
        return 1;
    }

    ATM_CUSTOMER query, update;
    memset(&query, 0, sizeof query);
    set_text(query.pin_number, sizeof query.pin_number, "80617");
    atm_entry(ATM_QUERY, &query); /* attaches: the first call is not timed */
    if (strcmp((const char *)query.first_name, "Ilva") != 0) {
        fprintf(stderr, "terv-bench-win: ATM found no customer (no table could be had)\n");
        return 1;
    }
    update = query;
    double best_floor = 1e30, best_query = 1e30, best_update = 1e30;
    for (int r = 0; r < repetitions; ++r) { /* interleaved, each row by its best */
        double f = time_calls(floor_entry, ATM_QUERY, &query, n);
        double q = time_calls(atm_entry, ATM_QUERY, &query, n);
        double u = time_calls(atm_entry, ATM_UPDATE, &update, n / 4);
        if (f < best_floor) best_floor = f;
        if (q < best_query) best_query = q;
        if (u < best_update) best_update = u;
    }
    printf("TERV.DLL, %d-bit, ns per call (best of %d repetitions)\n", (int)sizeof(void *) * 8,
           repetitions);
    printf("  floor   %7.2f  in-process lookup + 64-byte copy (fn pointer)\n", best_floor);
    printf("  query   %7.2f  ATM_QUERY, %.2fx the floor\n", best_query, best_query / best_floor);
    printf("  update  %7.2f  ATM_UPDATE\n", best_update);
    return 0;
}
