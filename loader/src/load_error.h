// The calling thread's last loader failure, as terv_load_error() reports it.
#pragma once

namespace terv_loader {

// Records the message (printf format) and returns status, so that a failing
// path reads: return fail(TERV_LOAD_..., "...", ...);
int fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

const char* last_error();

}  // namespace terv_loader
