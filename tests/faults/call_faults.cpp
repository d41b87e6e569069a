// Faults on the Linux layer's table of calls (call_faults.h).
#include "call_faults.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "system_calls.h"

namespace terv_test {

namespace {

using terv::Call;
using terv::Failure;

constexpr unsigned row_count = static_cast<unsigned>(Call::count);

// Row -1 matches no call, so a program that never parses a fault only counts.
struct Fault {
    int row = -1;
    unsigned long n = 0;
    bool from = false;
    int err = 0;
};

Fault fault;
unsigned long calls[row_count];

// Whether this call of row fails (counted whether or not).
bool fails_now(Call row) {
    unsigned i = static_cast<unsigned>(row);
    // The add gives back the new count, so the first call is number 1 and concurrent callers each
    // get a different number; relaxed order is enough because nothing else is published through
    // it.
    unsigned long n = __atomic_add_fetch(&calls[i], 1, __ATOMIC_RELAXED);
    if (fault.row != static_cast<int>(i) || terv::system_call_info[i].failure == Failure::never)
        return false;
    // With n = 3, once fails call 3 alone, while from fails calls 3, 4, 5 and on.
    return fault.from ? n >= fault.n : n == fault.n;
}

template <typename Ret>
Ret failure_of(Failure how) {
    // A pointer row fails as mmap does, with MAP_FAILED rather than null.
    if constexpr (std::is_pointer_v<Ret>) {
        errno = fault.err;
        return reinterpret_cast<Ret>(MAP_FAILED);
    } else {
        // These rows hand the error back as their result and leave errno alone.
        if (how == Failure::error_number) return static_cast<Ret>(fault.err);
        errno = fault.err;
        return static_cast<Ret>(-1);
    }
}

// An after_call row makes the real call first, so its effect stands, and errno is set afterwards
// so that the real call cannot overwrite it.
#define FAULTY_CALL(name, ret, params, args, failure)                                   \
    ret faulty_##name params {                                                          \
        if constexpr (Failure::failure == Failure::after_call) {                        \
            if (fails_now(Call::name)) {                                                \
                (void)terv::real_system_calls.name args;                                \
                return failure_of<ret>(Failure::failure);                               \
            }                                                                           \
        } else if constexpr (Failure::failure != Failure::never) {                      \
            if (fails_now(Call::name)) return failure_of<ret>(Failure::failure);        \
        } else {                                                                        \
            (void)fails_now(Call::name);                                                \
        }                                                                               \
        return terv::real_system_calls.name args;                                       \
    }
TERV_LINUX_CALLS(FAULTY_CALL)
#undef FAULTY_CALL

}  // namespace

void install_faults() {
#define INSTALL_CALL(name, ret, params, args, failure) terv::system_calls.name = faulty_##name;
    // Only system_calls is rewritten; the replacements go on through real_system_calls and so
    // never call themselves.
    TERV_LINUX_CALLS(INSTALL_CALL)
#undef INSTALL_CALL
}

bool parse_fault(const char* text) {
    char row[64], mode[8];
    // "mmap:2:once:12" gives row mmap, n 2, err 12. Fields are stored before the checks end, so
    // after false the caller should give up.
    if (sscanf(text, "%63[^:]:%lu:%7[^:]:%d", row, &fault.n, mode, &fault.err) != 4) return false;
    fault.from = strcmp(mode, "from") == 0;
    if (!fault.from && strcmp(mode, "once") != 0) return false;
    for (unsigned i = 0; i < row_count; ++i)
        if (strcmp(terv::system_call_info[i].name, row) == 0) fault.row = static_cast<int>(i);
    return fault.row >= 0 && fault.n > 0;
}

void print_counts() {
    for (unsigned r = 0; r < row_count; ++r)
        printf("count %s %lu\n", terv::system_call_info[r].name, calls[r]);
    // A forked child that leaves by _exit would otherwise lose these buffered lines.
    fflush(stdout);
}

}  // namespace terv_test
