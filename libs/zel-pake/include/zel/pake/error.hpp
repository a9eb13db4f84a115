#pragma once
// The one error of the access-code key exchange, and the errors of its core.

#include <string_view>

namespace zel::pake {

enum class [[nodiscard]] PakeError {
    // Every protocol failure alike: wrong form or state, replayed sid, wrong
    // tag, unusable group element. The peer learns nothing more.
    Failed = 0,
    InvalidCode = 1,
    CodeFormat = 2,
    InvalidBinding = 3,
    RandomUnavailable = 4,
};

std::string_view to_text(PakeError error);

// Failures of the group and message layer; the exchange maps them all to
// PakeError::Failed.
enum class [[nodiscard]] CpaceError {
    InvalidMsgSize,
    InvalidMsgEncoding,
    InvalidPublicKey,
    InvalidSharedKey,
};

std::string_view to_text(CpaceError error);

// A received confirmation tag that is not the expected one.
struct InvalidAuthTag {
    friend bool operator==(InvalidAuthTag, InvalidAuthTag) = default;
};

std::string_view to_text(InvalidAuthTag error);

}  // namespace zel::pake
