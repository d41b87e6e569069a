// The image's load configuration directory (data directory entry 10), the
// structure of the headers' size with every field but its size zero:
//   - no security cookie: GCC's stack protector reads its guard from a
//     runtime variable, not from this cookie, so a cookie the loader
//     randomised here would be read by nothing;
//   - no control flow guard: GCC emits neither the checks nor the table of
//     call targets, and flags that claimed them would be false;
//   - no safe exception handler table (32-bit): the DLL installs no
//     handler.
// GNU ld of binutils 2.40 does not point entry 10 at _load_config_used (it
// does for _tls_used and entry 9), so the build does it after the link
// (pe_load_config.py), from this symbol's address and the size it holds.
// It is C and const: __load_config_used on i686 (the C decoration), in
// .rdata, kept although nothing refers to it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY load_config() {
  IMAGE_LOAD_CONFIG_DIRECTORY directory{};
  directory.Size = sizeof directory;
  return directory;
}

}  // namespace

extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY _load_config_used;
__attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY _load_config_used = load_config();
}
