#pragma once
// Test keys and payload surgery for the signed-object tests: a valid payload
// is decoded into a map, one rule is broken in the map, and the result is
// signed as the issuer would sign it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload_codec.hpp"
#include "zel/identity/signed_types.hpp"

namespace zel::identity::testing {

using detail::ByteVec;
using detail::Map;
using detail::Value;

// A key made from a seed of 32 bytes `n`; different n, different key.
SigningKey test_key(std::uint8_t n);
Bytes32 public_bytes(const SigningKey& key);
VerifyingKey verifying(const SigningKey& key);

Bytes16 bytes16(std::uint8_t fill);
Bytes32 bytes32(std::uint8_t fill);
// 32 bytes that decode as no curve point.
Bytes32 off_curve_bytes();

// The map of a deterministic payload (which must decode).
Map payload_map(std::span<const std::uint8_t> payload);

// Encodes `m` and signs it under [label, role(, third)].
ByteVec sign_map(const Map& m, std::string_view label, std::string_view role,
                 std::optional<std::string_view> third, const SigningKey& key);
ByteVec sign_payload(std::span<const std::uint8_t> payload, std::string_view label,
                     std::string_view role, std::optional<std::string_view> third,
                     const SigningKey& key);

// Map surgery by integer label.
void set_label(Map& m, std::uint64_t label, Value v);
void erase_label(Map& m, std::uint64_t label);
Map& sub_map(Map& m, std::uint64_t label);
Value& label_value(Map& m, std::uint64_t label);

using MapEdit = std::function<void(Map&)>;

}  // namespace zel::identity::testing
