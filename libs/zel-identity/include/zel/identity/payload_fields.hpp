#pragma once
// Taking the fields of a decoded payload map by integer label. Each take
// removes its entry (the last entry moves into its place), so whatever is
// left after a decoder has taken its labels is an unknown field.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/identity/cbor.hpp"
#include "zel/identity/context_error.hpp"

namespace zel::identity {

inline constexpr std::string_view kMissingField = "campo obrigatório ausente";

// Only an entry whose key is an Int equal to the label is found. A missing
// label gives Invalid "campo obrigatório ausente"; a value of another
// variant or length gives Malformed.
[[nodiscard]] std::expected<CborValue, ContextError> take_field(CborValue::Map& map,
                                                                std::uint64_t label);
[[nodiscard]] std::optional<CborValue> take_optional(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::uint64_t, ContextError> take_uint(CborValue::Map& map,
                                                                   std::uint64_t label);
[[nodiscard]] std::expected<std::string, ContextError> take_text(CborValue::Map& map,
                                                                 std::uint64_t label);
[[nodiscard]] std::expected<bool, ContextError> take_bool(CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::array<std::uint8_t, 16>, ContextError> take_bytes16(
    CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, ContextError> take_bytes32(
    CborValue::Map& map, std::uint64_t label);
[[nodiscard]] std::expected<std::vector<std::string>, ContextError> take_text_list(
    CborValue::Map& map, std::uint64_t label);

// Each item below the next, bytes compared unsigned and the shorter of a
// prefix pair first: sorted and free of repeats.
bool is_strictly_ascending(std::span<const std::string> items);

}  // namespace zel::identity
