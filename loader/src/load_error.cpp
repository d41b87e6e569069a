#include "load_error.h"

#include <stdarg.h>
#include <stdio.h>

namespace terv_loader {

namespace {

thread_local char message[512];

// Copies text to message with each control byte (below 0x20, and 0x7f) as
// \xHH: a message quotes names and paths from outside (a caller's module
// name, a directory of the search path, the dynamic linker's reason), and a
// program that prints it must not pass terminal controls through.
void keep_escaped(const char* text) {
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (; *text != 0; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        bool control = c < 0x20 || c == 0x7f;
        if (at + (control ? 4 : 1) >= sizeof message) break;  // a long message is cut short
        if (control) {
            message[at++] = '\\';
            message[at++] = 'x';
            message[at++] = hex[c >> 4];
            message[at++] = hex[c & 15];
        } else {
            message[at++] = static_cast<char>(c);
        }
    }
    message[at] = 0;
}

}  // namespace

int fail(int status, const char* format, ...) {
    char text[sizeof message];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(text, sizeof text, format, args);  // a long message is cut short
    va_end(args);
    keep_escaped(text);
    return status;
}

const char* last_error() { return message; }

}  // namespace terv_loader
