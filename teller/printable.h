// Stored texts come from any front end and may hold any bytes. They are
// shown as they are, except bytes outside printable ASCII, which are shown
// as \xNN so that no stored text can steer the terminal that shows it.
#pragma once

#include <string>
#include <string_view>

namespace teller {

inline std::string printable(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(ch);
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace teller
