#pragma once
// The error of a byte-stream or pipe operation: the operating system's error
// code, or a kind with a fixed text of our own.

#include <cstdint>
#include <string>
#include <string_view>

namespace zel::platform {

struct [[nodiscard]] IoError {
    enum class Kind {
        Os,     // `code` holds errno
        Other,  // a refusal of the layer itself
        TimedOut,
        UnexpectedEof,  // the stream ended before a read-exact buffer was full
        WriteZero,      // a write took no byte
    };
    Kind kind = Kind::Os;
    int code = 0;
    std::string_view text;  // the fixed text of every kind but Os

    static IoError os(int code) { return {Kind::Os, code, {}}; }
    static IoError fixed(Kind kind, std::string_view text) { return {kind, 0, text}; }
    static IoError unexpected_eof();
    static IoError write_zero();

    friend bool operator==(const IoError&, const IoError&) = default;
};

// "Connection reset by peer (os error 104)", or the fixed text.
std::string to_text(const IoError& error);

}  // namespace zel::platform
