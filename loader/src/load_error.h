// The calling thread's last loader failure, as terv_load_error() reports it.
#pragma once

#include <stdio.h>  // on mingw-w64, which printf vsnprintf is

namespace terv_loader {

// Records the message (printf format, its control bytes escaped as \xHH) and
// returns status, so that a failing
// path reads: return fail(TERV_LOAD_..., "...", ...);
// The formats are checked as the C library's vsnprintf reads them; mingw-w64
// builds say which one that is (gnu_printf with its own stdio, else MSVCRT's).
#if defined(__MINGW32__) && !defined(__clang__)
#define TERV_LOADER_PRINTF __MINGW_PRINTF_FORMAT
#else
#define TERV_LOADER_PRINTF printf
#endif
int fail(int status, const char* format, ...) __attribute__((format(TERV_LOADER_PRINTF, 2, 3)));

const char* last_error();

}  // namespace terv_loader
