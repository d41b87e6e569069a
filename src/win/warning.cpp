// The one warning line (platform.h), to the debugger (OutputDebugStringA):
// the library writes nothing to the console or to a file of the caller's,
// and a process without a debugger attached loses the line.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system_calls.h"

#include "../core/platform.h"

namespace terv {

void platform_warn(const char* line) {
    char text[sizeof(Refusal::reason) + 16] = "TERV: ";
    size_t n = 6;
    while (*line != '\0' && n + 2 < sizeof text) text[n++] = *line++;
    text[n++] = '\n';
    text[n] = '\0';
    sys::OutputDebugStringA(text);
}

}  // namespace terv
