#include "load_error.h"

#include <stdarg.h>
#include <stdio.h>

namespace terv_loader {

namespace {
thread_local char message[512];
}

int fail(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)vsnprintf(message, sizeof message, format, args);  // a long message is cut short
    va_end(args);
    return status;
}

const char* last_error() { return message; }

}  // namespace terv_loader
