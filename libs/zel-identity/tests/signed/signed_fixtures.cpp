#include "signed_fixtures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zel::identity::testing {

SigningKey test_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(n);
    return SigningKey::from_seed(seed);
}

Bytes32 public_bytes(const SigningKey& key) {
    return detail::public_key_of(key);
}

VerifyingKey verifying(const SigningKey& key) {
    return key.public_key();
}

Bytes16 bytes16(std::uint8_t fill) {
    Bytes16 b;
    b.fill(fill);
    return b;
}

Bytes32 bytes32(std::uint8_t fill) {
    Bytes32 b;
    b.fill(fill);
    return b;
}

Bytes32 off_curve_bytes() {
    Bytes32 b;
    for (int fill = 2; fill < 256; ++fill) {
        b.fill(static_cast<std::uint8_t>(fill));
        if (!detail::decode_public_key(b))
            return b;
    }
    throw std::logic_error("no off-curve value found");
}

Map payload_map(std::span<const std::uint8_t> payload) {
    auto v = detail::decode(payload);
    if (!v || detail::as_map(*v) == nullptr)
        throw std::logic_error("payload is not a map");
    return std::move(*detail::as_map(*v));
}

ByteVec sign_payload(std::span<const std::uint8_t> payload, std::string_view label,
                     std::string_view role, std::optional<std::string_view> third,
                     const SigningKey& key) {
    const auto aad = detail::external_aad(label, role, third);
    return detail::write_envelope(
        detail::sign_envelope(ByteVec(payload.begin(), payload.end()), aad, key));
}

ByteVec sign_map(const Map& m, std::string_view label, std::string_view role,
                 std::optional<std::string_view> third, const SigningKey& key) {
    return sign_payload(detail::encode(detail::map_value(m)), label, role, third, key);
}

Value& label_value(Map& m, std::uint64_t label) {
    for (auto& [k, v] : m) {
        const auto* n = detail::as_uint(k);
        if (n != nullptr && *n == label)
            return v;
    }
    throw std::logic_error("label not in map");
}

void set_label(Map& m, std::uint64_t label, Value v) {
    for (auto& [k, old] : m) {
        const auto* n = detail::as_uint(k);
        if (n != nullptr && *n == label) {
            old = std::move(v);
            return;
        }
    }
    m.emplace_back(detail::uint_value(label), std::move(v));
}

void erase_label(Map& m, std::uint64_t label) {
    (void)detail::take_optional(m, label);
}

Map& sub_map(Map& m, std::uint64_t label) {
    auto* inner = detail::as_map(label_value(m, label));
    if (inner == nullptr)
        throw std::logic_error("label is not a map");
    return *inner;
}

}  // namespace zel::identity::testing
