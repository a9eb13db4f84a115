#include "zel/identity/payload_fields.hpp"

#include <algorithm>

namespace zel::identity {
namespace {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, ContextError> take_fixed_bytes(CborValue::Map& map,
                                                                          std::uint64_t label) {
    auto value = take_field(map, label);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto* b = value->if_bytes();
    if (b == nullptr || b->size() != N)
        return std::unexpected(ContextError::malformed());
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
}

}  // namespace

std::optional<CborValue> take_optional(CborValue::Map& map, std::uint64_t label) {
    const auto it = std::find_if(map.begin(), map.end(), [&](const CborValue::Entry& e) {
        const auto* key = e.first.if_int();
        return key != nullptr && *key == label;
    });
    if (it == map.end())
        return std::nullopt;
    CborValue value = std::move(it->second);
    if (it != map.end() - 1)
        *it = std::move(map.back());
    map.pop_back();
    return value;
}

std::expected<CborValue, ContextError> take_field(CborValue::Map& map, std::uint64_t label) {
    auto value = take_optional(map, label);
    if (!value)
        return std::unexpected(ContextError::invalid(kMissingField));
    return std::move(*value);
}

std::expected<std::uint64_t, ContextError> take_uint(CborValue::Map& map, std::uint64_t label) {
    auto value = take_field(map, label);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto* n = value->if_int();
    if (n == nullptr)
        return std::unexpected(ContextError::malformed());
    return *n;
}

std::expected<std::string, ContextError> take_text(CborValue::Map& map, std::uint64_t label) {
    auto value = take_field(map, label);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto* t = value->if_text();
    if (t == nullptr)
        return std::unexpected(ContextError::malformed());
    return std::string(*t);
}

std::expected<bool, ContextError> take_bool(CborValue::Map& map, std::uint64_t label) {
    auto value = take_field(map, label);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto* b = value->if_bool();
    if (b == nullptr)
        return std::unexpected(ContextError::malformed());
    return *b;
}

std::expected<std::array<std::uint8_t, 16>, ContextError> take_bytes16(CborValue::Map& map,
                                                                       std::uint64_t label) {
    return take_fixed_bytes<16>(map, label);
}

std::expected<std::array<std::uint8_t, 32>, ContextError> take_bytes32(CborValue::Map& map,
                                                                       std::uint64_t label) {
    return take_fixed_bytes<32>(map, label);
}

std::expected<std::vector<std::string>, ContextError> take_text_list(CborValue::Map& map,
                                                                     std::uint64_t label) {
    auto value = take_field(map, label);
    if (!value)
        return std::unexpected(std::move(value.error()));
    auto* items = value->if_array();
    if (items == nullptr)
        return std::unexpected(ContextError::malformed());
    std::vector<std::string> out;
    out.reserve(items->size());
    for (auto& item : *items) {
        const auto* t = item.if_text();
        if (t == nullptr)
            return std::unexpected(ContextError::malformed());
        out.emplace_back(*t);
    }
    return out;
}

bool is_strictly_ascending(std::span<const std::string> items) {
    // std::string compares as unsigned bytes (char_traits<char>::lt), and a
    // prefix sorts before the longer text.
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (!(items[i - 1] < items[i]))
            return false;
    }
    return true;
}

}  // namespace zel::identity
