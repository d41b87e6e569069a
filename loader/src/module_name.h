// Module names, in a module's own table and from callers alike: 1 to 63
// letters, digits and '_'. The same rule for every object format.
#pragma once

#include <stddef.h>

namespace terv_loader {

constexpr size_t max_module_name = 63;

inline bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Any length; callers that keep the name check max_module_name themselves.
inline bool is_module_name(const char* s) {
    size_t n = 0;
    for (; s[n] != 0; ++n)
        if (!is_name_char(s[n])) return false;
    return n > 0;
}

// A name of n characters in the same alphabet that does not start with a
// digit: what an export is called.
inline bool is_identifier(const char* s, size_t n) {
    if (n == 0 || (s[0] >= '0' && s[0] <= '9')) return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_name_char(s[i])) return false;
    return true;
}

}  // namespace terv_loader
