/*
 * Probes descriptors 0 and 1 with fcntl and, when one is closed, writes a single line to
 * descriptor 2.
 */
#include "standard_streams.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace teller {

bool standard_streams_open(const char* program) {
    // F_GETFD fails on a descriptor that is not open; with both closed, only standard input is
    // named.
    const char* closed = fcntl(0, F_GETFD) == -1   ? "standard input"
                         : fcntl(1, F_GETFD) == -1 ? "standard output"
                                                   : nullptr;
    if (closed == nullptr) return true;
    char line[96];
    int n = snprintf(line, sizeof line, "%s: %s is closed; nothing to serve\n", program, closed);
    if (n > 0 && fcntl(2, F_GETFD) != -1) {
        ssize_t written = write(2, line, strlen(line));
        (void)written;  // nothing more can be said if standard error fails too
    }
    return false;
}

}  // namespace teller
