// The teller's standard input and output must be open: with one closed, the
// next file the process opens (the library's syslog socket, a lock file)
// would take its number, and the teller would read that file or write its
// answers into it.
#pragma once

namespace teller {

// True when standard input and output are open; otherwise says which one is
// closed on standard error (if that is open), as program, and returns false.
bool standard_streams_open(const char* program);

}  // namespace teller
