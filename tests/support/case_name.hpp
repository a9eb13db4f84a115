// A table case's CTest name from a text of the case: letters and digits as
// they are, any other byte as _XX, a long text cut after 40 bytes with its
// size, so names stay stable from build to build and unique within a table.
#pragma once

#include <string>
#include <string_view>

namespace zel::test {

inline std::string case_name(std::string_view text) {
    if (text.empty())
        return "empty";
    std::string name;
    for (const unsigned char c : text.substr(0, 40)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += static_cast<char>(c);
        } else {
            name += '_';
            name += "0123456789ABCDEF"[c >> 4];
            name += "0123456789ABCDEF"[c & 15];
        }
    }
    if (text.size() > 40)
        name += "_" + std::to_string(text.size()) + "B";
    return name;
}

}  // namespace zel::test
