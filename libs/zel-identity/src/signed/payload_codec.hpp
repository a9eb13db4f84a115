#pragma once
// The thin layer through which the signed-object kinds reach the CBOR value
// model, the field-taking family, the envelope and the key primitives.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/identity/cbor.hpp"
#include "zel/identity/payload_fields.hpp"
#include "zel/identity/signed_types.hpp"
#include "zel/base/try.hpp"

namespace zel::identity::detail {

using ByteVec = std::vector<std::uint8_t>;
using Value = CborValue;
using Map = CborValue::Map;
using Array = CborValue::Array;

Value uint_value(std::uint64_t n);
Value bytes_value(std::span<const std::uint8_t> b);
Value text_value(std::string_view t);
Value bool_value(bool b);
Value array_value(Array items);
Value map_value(Map pairs);
Value text_list_value(const std::vector<std::string>& items);
Value uint_list_value(const std::vector<std::uint64_t>& items);

ByteVec encode(const Value& v);
[[nodiscard]] std::expected<Value, ContextError> decode(std::span<const std::uint8_t> bytes);

Map* as_map(Value& v);
Array* as_array(Value& v);
const std::uint64_t* as_uint(const Value& v);
const CborValue::Text* as_text(const Value& v);
const CborValue::Bytes* as_bytes(const Value& v);

using identity::take_bool;
using identity::take_bytes16;
using identity::take_bytes32;
using identity::take_field;
using identity::take_optional;
using identity::take_text;
using identity::take_text_list;
using identity::take_uint;

ContextError context_error(ContextErrorKind kind);
ContextError context_invalid(std::string_view text);
// Invalid, Downgrade or IdentityMismatch with their carried text.
ContextError context_error_with(ContextErrorKind kind, std::string_view text);
ContextErrorKind kind_of(const ContextError& e);
const std::string& carried_text(const ContextError& e);

[[nodiscard]] std::expected<CoseSign1, ContextError> parse_envelope(
    std::span<const std::uint8_t> bytes);
ByteVec write_envelope(const CoseSign1& cose);
Bytes32 envelope_kid(const CoseSign1& cose);
ByteVec external_aad(std::string_view label, std::string_view role,
                     std::optional<std::string_view> third = std::nullopt);
CoseSign1 sign_envelope(ByteVec payload, std::span<const std::uint8_t> aad, const SigningKey& key);
[[nodiscard]] std::expected<void, ContextError> verify_envelope(const CoseSign1& cose,
                                                                std::span<const std::uint8_t> aad,
                                                                const VerifyingKey& key);

Bytes32 sha256(std::span<const std::uint8_t> bytes);
Bytes32 kid_of(std::span<const std::uint8_t, 32> public_key);
Bytes32 public_key_of(const SigningKey& key);
Bytes32 public_key_of(const VerifyingKey& key);
std::optional<VerifyingKey> decode_public_key(const Bytes32& bytes);
bool is_strong_public_key(const Bytes32& bytes);
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Each item below the next: bytes compared unsigned, a prefix first.
bool strictly_ascending(const std::vector<std::string>& items);

// a + b, held at the top of the range.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace zel::identity::detail
