#include "zel/identity/cose_sign1.hpp"

#include <algorithm>

#include "zel/crypto/digest.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/cbor.hpp"

namespace zel::identity {
namespace {

template <class Out>
void append_bytes_item(Out& out, std::span<const std::uint8_t> bytes) {
    append_cbor_head(out, 2, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_text_item(std::vector<std::uint8_t>& out, std::string_view text) {
    append_cbor_head(out, 3, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

constexpr std::string_view kSignature1 = "Signature1";

template <class Out>
Out sig_structure_in(std::span<const std::uint8_t> protected_header,
                     std::span<const std::uint8_t> external_aad,
                     std::span<const std::uint8_t> payload) {
    Out out;
    out.reserve(1 + 11 + 9 * 3 + protected_header.size() + external_aad.size() + payload.size());
    append_cbor_head(out, 4, 4);
    append_cbor_head(out, 3, kSignature1.size());
    out.insert(out.end(), kSignature1.begin(), kSignature1.end());
    append_bytes_item(out, protected_header);
    append_bytes_item(out, external_aad);
    append_bytes_item(out, payload);
    return out;
}

}  // namespace

Kid kid_of_public_key(std::span<const std::uint8_t, 32> public_key) {
    return crypto::sha256(public_key);
}

Kid kid_of_public_key(const crypto::Ed25519PublicKey& key) {
    return kid_of_public_key(key.bytes());
}

ProtectedHeader protected_header_for_key(const crypto::Ed25519PublicKey& key) {
    ProtectedHeader out{};
    std::copy(kProtectedHeaderPrefix.begin(), kProtectedHeaderPrefix.end(), out.begin());
    const Kid kid = kid_of_public_key(key);
    std::copy(kid.begin(), kid.end(), out.begin() + kProtectedHeaderPrefix.size());
    return out;
}

ProtectedHeader protected_header_for_key(const crypto::Ed25519SigningKey& key) {
    return protected_header_for_key(key.public_key());
}

// The encodings below are written head by head; they are exactly what
// encode_cbor_value gives for the same arrays, without copying the payload
// into a value first.

std::vector<std::uint8_t> build_external_aad(std::string_view domain_label, std::string_view role,
                                             std::optional<std::string_view> third) {
    std::vector<std::uint8_t> out;
    append_cbor_head(out, 4, third ? 3 : 2);
    append_text_item(out, domain_label);
    append_text_item(out, role);
    if (third)
        append_text_item(out, *third);
    return out;
}

std::vector<std::uint8_t> sig_structure(std::span<const std::uint8_t> protected_header,
                                        std::span<const std::uint8_t> external_aad,
                                        std::span<const std::uint8_t> payload) {
    return sig_structure_in<std::vector<std::uint8_t>>(protected_header, external_aad, payload);
}

CoseSignature cose_sign1_sign(std::span<const std::uint8_t> payload,
                              std::span<const std::uint8_t> external_aad,
                              const crypto::Ed25519SigningKey& key) {
    CoseSignature out{protected_header_for_key(key), {}};
    out.signature = key.sign(sig_structure(out.protected_header, external_aad, payload));
    return out;
}

std::vector<std::uint8_t> encode_cose_sign1(std::span<const std::uint8_t> protected_header,
                                            std::span<const std::uint8_t> payload,
                                            std::span<const std::uint8_t, 64> signature) {
    std::vector<std::uint8_t> out;
    out.reserve(2 + 9 * 3 + 1 + protected_header.size() + payload.size() + signature.size());
    out.push_back(kCoseSign1Tag);
    append_cbor_head(out, 4, 4);
    append_bytes_item(out, protected_header);
    append_cbor_head(out, 5, 0);
    append_bytes_item(out, payload);
    append_bytes_item(out, signature);
    return out;
}

std::expected<CoseSign1, ContextError> parse_cose_sign1(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != kCoseSign1Tag)
        return std::unexpected(ContextError::malformed());
    auto value = decode_cbor_deterministic(bytes.subspan(1));
    if (!value)
        return std::unexpected(std::move(value.error()));

    auto* items = value->if_array();
    if (items == nullptr || items->size() != 4)
        return std::unexpected(ContextError::malformed());

    const auto* prot = (*items)[0].if_bytes();
    if (prot == nullptr || prot->size() != ProtectedHeader{}.size() ||
        !std::equal(kProtectedHeaderPrefix.begin(), kProtectedHeaderPrefix.end(), prot->begin())) {
        return std::unexpected(ContextError::invalid(kUnexpectedCoseHeader));
    }
    if ((*items)[1] != CborValue::map({})) {
        return std::unexpected(ContextError::invalid(kUnexpectedCoseHeader));
    }
    auto* payload = (*items)[2].if_bytes();
    const auto* sig = (*items)[3].if_bytes();
    if (payload == nullptr || sig == nullptr || sig->size() != crypto::Ed25519Signature{}.size()) {
        return std::unexpected(ContextError::malformed());
    }

    CoseSign1 out{};
    std::copy(prot->begin(), prot->end(), out.protected_header.begin());
    out.payload = std::move(*payload);
    std::copy(sig->begin(), sig->end(), out.signature.begin());
    return out;
}

std::expected<CoseSign1, ContextError> CoseSign1::parse(std::span<const std::uint8_t> bytes) {
    return parse_cose_sign1(bytes);
}

std::vector<std::uint8_t> CoseSign1::to_bytes() const {
    return encode_cose_sign1(protected_header, payload, signature);
}

Kid CoseSign1::kid() const {
    Kid out{};
    std::copy(protected_header.begin() + kProtectedHeaderPrefix.size(), protected_header.end(),
              out.begin());
    return out;
}

std::optional<Kid> cose_sign1_kid(std::span<const std::uint8_t> bytes) {
    auto parsed = parse_cose_sign1(bytes);
    if (!parsed)
        return std::nullopt;
    return parsed->kid();
}

std::expected<void, ContextError> cose_sign1_verify(std::span<const std::uint8_t> protected_header,
                                                    std::span<const std::uint8_t> payload,
                                                    std::span<const std::uint8_t, 64> signature,
                                                    std::span<const std::uint8_t> external_aad,
                                                    const crypto::Ed25519PublicKey& key) {
    // The signature is judged first, so a forged envelope that names
    // another key's kid still reads as a bad signature.
    // The signed bytes hold the whole payload: zeroed when released.
    const auto signed_bytes =
        sig_structure_in<PayloadBytes>(protected_header, external_aad, payload);
    if (!key.verify(signed_bytes, signature)) {
        return std::unexpected(ContextError::of(ContextErrorKind::BadSignature));
    }
    const ProtectedHeader expected = protected_header_for_key(key);
    if (!crypto::constant_time_equal(expected, protected_header)) {
        return std::unexpected(ContextError::of(ContextErrorKind::KeyMismatch));
    }
    return {};
}

}  // namespace zel::identity
