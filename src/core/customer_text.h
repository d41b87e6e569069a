// The text rules of a customer record: every field is 8-bit text ending in a
// NUL byte inside its fixed-width array. Nothing here parses a text; it is
// only found, compared and copied.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace terv {

// Length of the text in a field, or width when the field holds no NUL.
inline size_t text_length(const uint8_t* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return n;
}

inline bool holds_text(const uint8_t* field, size_t width) {
    return text_length(field, width) < width;
}

// Copies the text with its NUL; the bytes of dst behind the new NUL stay as
// they were. src must hold text (see holds_text).
inline void copy_text(uint8_t* dst, const uint8_t* src, size_t width) {
    size_t n = text_length(src, width);
    for (size_t i = 0; i <= n; ++i) dst[i] = src[i];
}

}  // namespace terv
