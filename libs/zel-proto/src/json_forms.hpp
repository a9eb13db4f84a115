#pragma once
// Member forms shared by the contract readers: base64url members, contract
// text types and enumerations, each refusing with its own text at the place
// the reader stands.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/json/reader.hpp"
#include "zel/proto/base64url.hpp"
#include "zel/proto/read_error.hpp"
#include "zel/proto/secret.hpp"
#include "zel/proto/text.hpp"

namespace zel::proto::detail {

inline constexpr std::string_view kBase64Expected = "texto base64url";

inline ReadError to_read_error(const json::Error& error) {
    return ReadError{json::to_text(error)};
}

json::Status read_base64_into(json::Reader& r, std::span<std::uint8_t> out);
json::Status read_base64_secret32(json::Reader& r, Secret32& out);
json::Status read_base64_bounded(json::Reader& r, std::vector<std::uint8_t>& out, std::size_t min,
                                 std::size_t max);
// The same for a secret: no copy of its text or bytes is freed unwiped.
json::Status read_base64_bounded(json::Reader& r,
                                 std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>& out,
                                 std::size_t min, std::size_t max);

// An enumeration value written as a string; any other JSON kind (an object
// included) is a type fault.
json::Status read_enum(json::Reader& r, std::span<const std::string_view> names,
                       std::size_t& index);

template <typename Rule>
json::Status read_contract(json::Reader& r, std::optional<ContractText<Rule>>& out) {
    std::string text;
    if (auto s = r.read_string(text, "a string"); !s)
        return s;
    auto value = ContractText<Rule>::make(std::move(text));
    if (!value)
        return std::unexpected(r.fail(to_text(value.error())));
    out.emplace(std::move(*value));
    return {};
}

// Reads a whole document with `read`, then nothing but whitespace.
template <typename F>
std::expected<void, ReadError> read_document(std::string_view text, F&& read) {
    json::Reader r(text);
    if (auto s = read(r); !s)
        return std::unexpected(to_read_error(s.error()));
    if (auto s = r.finish(); !s)
        return std::unexpected(to_read_error(s.error()));
    return {};
}

}  // namespace zel::proto::detail
