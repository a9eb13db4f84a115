#include "payload_codec.hpp"

#include "zel/crypto/digest.hpp"
#include "zel/crypto/secure_bytes.hpp"

namespace zel::identity::detail {

Value uint_value(std::uint64_t n) {
    return CborValue::integer(n);
}
Value bytes_value(std::span<const std::uint8_t> b) {
    return CborValue::bytes(b);
}
Value text_value(std::string_view t) {
    return CborValue::text(t);
}
Value bool_value(bool b) {
    return CborValue::boolean(b);
}
Value array_value(Array items) {
    return CborValue::array(std::move(items));
}
Value map_value(Map pairs) {
    return CborValue::map(std::move(pairs));
}

Value text_list_value(const std::vector<std::string>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& s : items) {
        a.push_back(text_value(s));
    }
    return array_value(std::move(a));
}

Value uint_list_value(const std::vector<std::uint64_t>& items) {
    Array a;
    a.reserve(items.size());
    for (auto n : items) {
        a.push_back(uint_value(n));
    }
    return array_value(std::move(a));
}

ByteVec encode(const Value& v) {
    return cbor_to_bytes(v);
}

std::expected<Value, ContextError> decode(std::span<const std::uint8_t> bytes) {
    return decode_cbor_deterministic(bytes);
}

Map* as_map(Value& v) {
    return v.if_map();
}
Array* as_array(Value& v) {
    return v.if_array();
}
const std::uint64_t* as_uint(const Value& v) {
    return v.if_int();
}
const CborValue::Text* as_text(const Value& v) {
    return v.if_text();
}
const CborValue::Bytes* as_bytes(const Value& v) {
    return v.if_bytes();
}

ContextError context_error(ContextErrorKind kind) {
    return ContextError::of(kind);
}
ContextError context_invalid(std::string_view text) {
    return ContextError::invalid(text);
}
ContextError context_error_with(ContextErrorKind kind, std::string_view text) {
    return ContextError{kind, std::string(text)};
}
ContextErrorKind kind_of(const ContextError& e) {
    return e.kind;
}
const std::string& carried_text(const ContextError& e) {
    return e.detail;
}

std::expected<CoseSign1, ContextError> parse_envelope(std::span<const std::uint8_t> bytes) {
    return parse_cose_sign1(bytes);
}

ByteVec write_envelope(const CoseSign1& cose) {
    return cose.to_bytes();
}

Bytes32 envelope_kid(const CoseSign1& cose) {
    return cose.kid();
}

ByteVec external_aad(std::string_view label, std::string_view role,
                     std::optional<std::string_view> third) {
    return build_external_aad(label, role, third);
}

CoseSign1 sign_envelope(ByteVec payload, std::span<const std::uint8_t> aad, const SigningKey& key) {
    const auto sig = cose_sign1_sign(payload, aad, key);
    return CoseSign1{sig.protected_header, PayloadBytes(payload.begin(), payload.end()),
                     sig.signature};
}

std::expected<void, ContextError> verify_envelope(const CoseSign1& cose,
                                                  std::span<const std::uint8_t> aad,
                                                  const VerifyingKey& key) {
    return cose_sign1_verify(cose.protected_header, cose.payload, cose.signature, aad, key);
}

Bytes32 sha256(std::span<const std::uint8_t> bytes) {
    return crypto::sha256(bytes);
}

Bytes32 kid_of(std::span<const std::uint8_t, 32> public_key) {
    return kid_of_public_key(public_key);
}

Bytes32 public_key_of(const SigningKey& key) {
    return key.public_key().bytes();
}
Bytes32 public_key_of(const VerifyingKey& key) {
    return key.bytes();
}

std::optional<VerifyingKey> decode_public_key(const Bytes32& bytes) {
    auto key = VerifyingKey::from_bytes(bytes);
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

bool is_strong_public_key(const Bytes32& bytes) {
    return crypto::decodes_as_ed25519_point(bytes) && !crypto::is_small_order_ed25519_point(bytes);
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return crypto::constant_time_equal(a, b);
}

bool strictly_ascending(const std::vector<std::string>& items) {
    return is_strictly_ascending(items);
}

}  // namespace zel::identity::detail
