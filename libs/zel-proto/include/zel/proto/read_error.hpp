#pragma once
// The one diagnostic of a contract reader: the first fault met, with the
// reader's position when the fault was met while reading the text.

#include <string>

namespace zel::proto {

struct [[nodiscard]] ReadError {
    std::string text;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

inline const std::string& to_text(const ReadError& error) {
    return error.text;
}

}  // namespace zel::proto
