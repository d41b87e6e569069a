// A separate client process for tests: atm_tool COMMAND ...
//   query PIN                   print the record; exit 3 when no customer matched
//   update PIN CHECKING SAVINGS update, print the record; exit 3 when no match
//   hold PIN [CHECKING SAVINGS] query (or update), print "ready", then keep the
//                               table until standard input closes
//   hammer PIN                  update with paired balances (checking == savings,
//                               a count of various lengths), print "ready" after
//                               the first update, and go on until killed
//   stress MILLIS SEED          for MILLIS ms, update both entries with paired
//                               balances (checking == savings) and query them;
//                               print "calls N mixed M", M the unpaired records seen
//   flood PIN                   query, fill standard output (a pipe) with 64 KiB,
//                               leave the record in the stdio buffer and exit,
//                               so that exit waits for a reader
//   drain PIN CHECKING SAVINGS  wait for input, let its writer block, update,
//                               then read the input to its end
// A record prints as first|last|pin|checking|savings. The same client on
// every platform (flood and drain, which need POSIX pipes, on POSIX only).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>

#include "TERV.h"
#include "records.h"

namespace {

using terv_test::set_text;  // a text as long as the field leaves it without a NUL

int run(uint32_t action, const char* pin, const char* checking, const char* savings) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, pin);
    if (action == ATM_UPDATE) {
        set_text(c.checking_balance, checking);
        set_text(c.savings_balance, savings);
    }
    ATM(action, &c);
    if (c.first_name[0] == 0) return 3;
    printf("%s|%s|%s|%s|%s\n", c.first_name, c.last_name, c.pin_number, c.checking_balance,
           c.savings_balance);
    return 0;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void hammer(const char* pin) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, pin);
    for (unsigned long n = 0;; ++n) {
        snprintf(reinterpret_cast<char*>(c.checking_balance), 9, "%lu", n % 100000000ul);
        memcpy(c.savings_balance, c.checking_balance, 9);
        ATM(ATM_UPDATE, &c);
        if (n == 0) {
            printf("ready\n");
            fflush(stdout);
        }
    }
}

int stress(double millis, unsigned seed) {
    const char* pins[] = {"80617", "29058"};
    unsigned long calls = 0, mixed = 0;
    double end = now_ms() + millis;
    for (unsigned v = seed; now_ms() < end; v = v * 1103515245u + 12345u) {
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        memcpy(c.pin_number, pins[v & 1], sizeof c.pin_number);  // five digits and the NUL
        // Lengths vary, so that texts are cut short over longer old ones.
        snprintf(reinterpret_cast<char*>(c.checking_balance), 9, "%u", (v >> 8) % 10000000u >> (v % 7));
        memcpy(c.savings_balance, c.checking_balance, 9);
        ATM((v >> 4) % 3 == 0 ? ATM_UPDATE : ATM_QUERY, &c);
        mixed += memcmp(c.checking_balance, c.savings_balance, strlen((char*)c.checking_balance) + 1) != 0;
        ++calls;
    }
    printf("calls %lu mixed %lu\n", calls, mixed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "query") == 0) return run(ATM_QUERY, argv[2], "", "");
    if (argc == 5 && strcmp(argv[1], "update") == 0)
        return run(ATM_UPDATE, argv[2], argv[3], argv[4]);
    if ((argc == 3 || argc == 5) && strcmp(argv[1], "hold") == 0) {
        int status = argc == 3 ? run(ATM_QUERY, argv[2], "", "")
                               : run(ATM_UPDATE, argv[2], argv[3], argv[4]);
        printf("ready\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        return status;
    }
    if (argc == 3 && strcmp(argv[1], "hammer") == 0) hammer(argv[2]);
#ifndef _WIN32
    if (argc == 3 && strcmp(argv[1], "flood") == 0) {
        static char block[65536];
        memset(block, '.', sizeof block);
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        set_text(c.pin_number, argv[2]);
        ATM(ATM_QUERY, &c);
        for (size_t done = 0; done < sizeof block;) {
            ssize_t n = write(1, block + done, sizeof block - done);
            if (n <= 0) return 1;
            done += static_cast<size_t>(n);
        }
        return run(ATM_QUERY, argv[2], "", "");  // its line waits in the buffer
    }
    if (argc == 5 && strcmp(argv[1], "drain") == 0) {
        struct pollfd in = {0, POLLIN, 0};
        poll(&in, 1, -1);
        usleep(200000);  // the writer is blocked on the full pipe by now
        int status = run(ATM_UPDATE, argv[2], argv[3], argv[4]);
        char buf[4096];
        size_t total = 0;
        for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
        printf("drained %zu\n", total);
        return status;
    }
#endif
    if (argc == 4 && strcmp(argv[1], "stress") == 0)
        return stress(atof(argv[2]), static_cast<unsigned>(atoi(argv[3])));
    fprintf(stderr, "usage: atm_tool query PIN | update PIN C S | hold PIN [C S] | hammer PIN | "
                    "flood PIN | drain PIN C S | stress MS SEED\n");
    return 2;
}
