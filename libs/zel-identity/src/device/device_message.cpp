#include "zel/identity/device/device_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "zel/base/try.hpp"
#include "zel/crypto/digest.hpp"
#include "zel/identity/cbor.hpp"
#include "zel/identity/detail/hex_text.hpp"

namespace zel::identity {
namespace {

constexpr std::uint8_t kMajorUint = 0;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;

// Writes a payload map whose labels are given in ascending order.
class PayloadWriter {
  public:
    PayloadWriter(std::size_t entries, DevicePurpose purpose) {
        out_.reserve(160);
        append_cbor_head(out_, kMajorMap, entries);
        uint(1, 1);
        text(2, purpose_text(purpose));
    }
    void uint(std::uint64_t label, std::uint64_t value) {
        append_cbor_head(out_, kMajorUint, label);
        append_cbor_head(out_, kMajorUint, value);
    }
    void text(std::uint64_t label, std::string_view value) {
        append_cbor_head(out_, kMajorUint, label);
        append_cbor_head(out_, kMajorText, value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }
    void bytes(std::uint64_t label, std::span<const std::uint8_t> value) {
        append_cbor_head(out_, kMajorUint, label);
        append_cbor_head(out_, kMajorBytes, value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }
    std::vector<std::uint8_t> finish() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

void write_common(PayloadWriter& w, const Id16& challenge_id, const ChallengeNonce& nonce) {
    w.bytes(3, challenge_id);
    w.bytes(4, nonce);
}

PairingError format_error(std::string_view text) {
    return PairingError::invalid_format(text);
}

// Takes labels one by one out of a decoded payload map; the device
// messages' own takers, with their own texts.
class PayloadReader {
  public:
    explicit PayloadReader(CborValue::Map& map) : map_(map) {}

    CborValue::Map::iterator find(std::uint64_t label) {
        return std::find_if(map_.begin(), map_.end(), [label](const CborValue::Entry& e) {
            const auto* key = e.first.if_int();
            return key != nullptr && *key == label;
        });
    }

    std::expected<CborValue, PairingError> take(std::uint64_t label) {
        const auto it = find(label);
        if (it == map_.end())
            return std::unexpected(format_error(format_text::kMissingLabel));
        CborValue value = std::move(it->second);
        map_.erase(it);
        return value;
    }

    std::expected<std::uint64_t, PairingError> take_uint(std::uint64_t label) {
        auto v = take(label);
        if (!v)
            return std::unexpected(v.error());
        const auto* n = v->if_int();
        if (n == nullptr)
            return std::unexpected(format_error(format_text::kUnexpectedType));
        return *n;
    }

    std::expected<std::string, PairingError> take_text(std::uint64_t label) {
        auto v = take(label);
        if (!v)
            return std::unexpected(v.error());
        const auto* t = v->if_text();
        if (t == nullptr)
            return std::unexpected(format_error(format_text::kUnexpectedType));
        return std::string(*t);
    }

    template <std::size_t N>
    std::expected<std::array<std::uint8_t, N>, PairingError> take_bytes(std::uint64_t label) {
        auto v = take(label);
        if (!v)
            return std::unexpected(v.error());
        const auto* b = v->if_bytes();
        if (b == nullptr)
            return std::unexpected(format_error(format_text::kUnexpectedType));
        if (b->size() != N)
            return std::unexpected(format_error(format_text::kUnexpectedSize));
        std::array<std::uint8_t, N> out{};
        std::copy(b->begin(), b->end(), out.begin());
        return out;
    }

    // The pairing code: checked where it lies and wiped there before its
    // entry goes, on every path.
    std::expected<PairingCode, PairingError> take_code(std::uint64_t label) {
        const auto it = find(label);
        if (it == map_.end())
            return std::unexpected(format_error(format_text::kMissingLabel));
        auto* text = it->second.if_text();
        if (text == nullptr) {
            map_.erase(it);
            return std::unexpected(format_error(format_text::kUnexpectedType));
        }
        auto code = require_canonical_pairing_code(*text);
        crypto::secure_zero({reinterpret_cast<std::uint8_t*>(text->data()), text->size()});
        map_.erase(it);
        return code;
    }

  private:
    CborValue::Map& map_;
};

// Steps shared by the four decoders: deterministic reading, map, version,
// purpose, challenge id and nonce.
struct Common {
    CborValue value;
    Id16 challenge_id{};
    ChallengeNonce nonce{};
    ~Common() { crypto::secure_zero(nonce); }
};

std::expected<Common, PairingError> read_common(std::span<const std::uint8_t> payload,
                                                DevicePurpose purpose) {
    auto decoded = decode_cbor_deterministic(payload);
    if (!decoded)
        return std::unexpected(pairing_error_from(decoded.error()));
    Common common{std::move(*decoded), {}, {}};
    auto* map = common.value.if_map();
    if (map == nullptr)
        return std::unexpected(format_error(format_text::kNotAMap));
    PayloadReader r(*map);
    std::uint64_t version = 0;
    ZEL_TRY(version, r.take_uint(1));
    if (version != 1)
        return std::unexpected(format_error(format_text::kFmtVer));
    std::string text;
    ZEL_TRY(text, r.take_text(2));
    if (text != purpose_text(purpose))
        return std::unexpected(PairingError::of(PairingErrorKind::WrongPurpose));
    ZEL_TRY(common.challenge_id, r.take_bytes<16>(3));
    ZEL_TRY(common.nonce, r.take_bytes<32>(4));
    return common;
}

std::expected<void, PairingError> require_no_leftover(const CborValue& value) {
    if (!value.if_map()->empty())
        return std::unexpected(format_error(format_text::kUnknownLabel));
    return {};
}

std::expected<SignedDeviceMessage, PairingError> kid_mismatch() {
    return std::unexpected(PairingError::of(PairingErrorKind::KidMismatch));
}

bool key_has_kid(const crypto::Ed25519SigningKey& key, const Kid& kid) {
    const auto own = kid_of_public_key(key.public_key());
    return crypto::constant_time_equal(own, kid);
}

bool key_is(const crypto::Ed25519SigningKey& key, const PublicKeyBytes& public_key) {
    return crypto::constant_time_equal(key.public_key().bytes(), public_key);
}

std::string kid_hex(std::span<const std::uint8_t, 32> public_key) {
    return detail::quoted_hex(kid_of_public_key(public_key));
}

}  // namespace

std::string_view purpose_text(DevicePurpose purpose) noexcept {
    switch (purpose) {
        case DevicePurpose::DeviceAuth:
            return "device-auth";
        case DevicePurpose::DevicePairing:
            return "device-pairing";
        case DevicePurpose::DevicePairingAccept:
            return "device-pairing-accept";
        case DevicePurpose::DeviceRotation:
            return "device-rotation";
    }
    return "device-auth";
}

std::string_view debug_name(DevicePurpose purpose) noexcept {
    switch (purpose) {
        case DevicePurpose::DeviceAuth:
            return "DeviceAuth";
        case DevicePurpose::DevicePairing:
            return "DevicePairing";
        case DevicePurpose::DevicePairingAccept:
            return "DevicePairingAccept";
        case DevicePurpose::DeviceRotation:
            return "DeviceRotation";
    }
    return "DeviceAuth";
}

std::ostream& operator<<(std::ostream& out, DevicePurpose purpose) {
    return out << debug_name(purpose);
}

std::string_view domain_label(DeviceMessageKind kind) noexcept {
    switch (kind) {
        case DeviceMessageKind::DeviceAuth:
            return "kesto/device-auth/v1";
        case DeviceMessageKind::DevicePairing:
            return "kesto/device-pairing/v1";
        case DeviceMessageKind::DevicePairingAccept:
            return "kesto/device-pairing-accept/v1";
        case DeviceMessageKind::RotationCurrentKey:
        case DeviceMessageKind::RotationNewKey:
            return "kesto/device-rotation/v1";
    }
    return "kesto/device-auth/v1";
}

std::string_view signer_text(DeviceMessageKind kind) noexcept {
    switch (kind) {
        case DeviceMessageKind::RotationCurrentKey:
            return "current-key";
        case DeviceMessageKind::RotationNewKey:
            return "new-key";
        default:
            return "device";
    }
}

std::vector<std::uint8_t> build_device_aad(DeviceMessageKind kind, std::string_view audience) {
    std::vector<std::uint8_t> out;
    append_cbor_head(out, kMajorArray, 3);
    for (std::string_view text : {domain_label(kind), signer_text(kind), audience}) {
        append_cbor_head(out, kMajorText, text.size());
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

SignedDeviceMessage sign_device_message(std::vector<std::uint8_t> payload, DeviceMessageKind kind,
                                        const crypto::Ed25519SigningKey& key,
                                        std::string_view audience) {
    const auto aad = build_device_aad(kind, audience);
    const auto signed_parts = cose_sign1_sign(payload, aad, key);
    return {signed_parts.protected_header, std::move(payload), signed_parts.signature};
}

std::expected<void, PairingError> verify_device_message(
    const SignedDeviceMessage& message, DeviceMessageKind kind, std::string_view audience,
    std::span<const std::uint8_t, 32> public_key) {
    const auto key = crypto::Ed25519PublicKey::from_bytes(public_key);
    if (!key || key->is_small_order())
        return std::unexpected(PairingError::of(PairingErrorKind::WeakKey));
    const auto aad = build_device_aad(kind, audience);
    auto verified =
        cose_sign1_verify(message.protected_header, message.payload, message.signature, aad, *key);
    if (!verified)
        return std::unexpected(pairing_error_from(verified.error()));
    return {};
}

std::expected<SignedDeviceMessage, PairingError> SignedDeviceMessage::from_bytes(
    std::span<const std::uint8_t> bytes) {
    auto parsed = parse_cose_sign1(bytes);
    if (!parsed)
        return std::unexpected(pairing_error_from(parsed.error()));
    return SignedDeviceMessage{parsed->protected_header,
                               {parsed->payload.begin(), parsed->payload.end()},
                               parsed->signature};
}

Kid SignedDeviceMessage::kid() const {
    Kid kid{};
    std::copy(protected_header.begin() + kProtectedHeaderPrefix.size(), protected_header.end(),
              kid.begin());
    return kid;
}

std::vector<std::uint8_t> encode_device_auth_proof(const DeviceAuthProof& proof) {
    PayloadWriter w(5, DevicePurpose::DeviceAuth);
    write_common(w, proof.challenge_id, proof.nonce);
    w.bytes(5, proof.kid);
    return w.finish();
}

std::vector<std::uint8_t> encode_pairing_proof(const PairingProof& proof) {
    PayloadWriter w(6, DevicePurpose::DevicePairing);
    write_common(w, proof.challenge_id, proof.nonce);
    w.text(5, proof.code.text());
    w.bytes(6, proof.device_public_key);
    return w.finish();
}

std::vector<std::uint8_t> encode_pairing_acceptance(const PairingAcceptance& acceptance) {
    PayloadWriter w(7, DevicePurpose::DevicePairingAccept);
    write_common(w, acceptance.challenge_id, acceptance.nonce);
    w.bytes(5, acceptance.kid);
    w.bytes(6, acceptance.device_id);
    w.bytes(7, acceptance.tenant_id);
    return w.finish();
}

std::vector<std::uint8_t> encode_rotation_statement(const RotationStatement& statement) {
    PayloadWriter w(8, DevicePurpose::DeviceRotation);
    write_common(w, statement.challenge_id, statement.nonce);
    w.bytes(5, statement.device_id);
    w.bytes(6, statement.current_kid);
    w.bytes(7, statement.new_public_key);
    w.uint(8, statement.key_seq);
    return w.finish();
}

std::expected<DeviceAuthProof, PairingError> decode_device_auth_proof(
    std::span<const std::uint8_t> payload) {
    Common c;
    ZEL_TRY(c, read_common(payload, DevicePurpose::DeviceAuth));
    PayloadReader r(*c.value.if_map());
    DeviceAuthProof proof{c.challenge_id, c.nonce, {}};
    ZEL_TRY(proof.kid, r.take_bytes<32>(5));
    ZEL_TRY_VOID(require_no_leftover(c.value));
    return proof;
}

std::expected<PairingProof, PairingError> decode_pairing_proof(
    std::span<const std::uint8_t> payload) {
    Common c;
    ZEL_TRY(c, read_common(payload, DevicePurpose::DevicePairing));
    PayloadReader r(*c.value.if_map());
    auto code = r.take_code(5);
    if (!code)
        return std::unexpected(code.error());
    PublicKeyBytes public_key{};
    ZEL_TRY(public_key, r.take_bytes<32>(6));
    ZEL_TRY_VOID(require_no_leftover(c.value));
    return PairingProof{c.challenge_id, c.nonce, std::move(*code), public_key};
}

std::expected<PairingAcceptance, PairingError> decode_pairing_acceptance(
    std::span<const std::uint8_t> payload) {
    Common c;
    ZEL_TRY(c, read_common(payload, DevicePurpose::DevicePairingAccept));
    PayloadReader r(*c.value.if_map());
    PairingAcceptance a{c.challenge_id, c.nonce, {}, {}, {}};
    ZEL_TRY(a.kid, r.take_bytes<32>(5));
    ZEL_TRY(a.device_id, r.take_bytes<16>(6));
    ZEL_TRY(a.tenant_id, r.take_bytes<16>(7));
    ZEL_TRY_VOID(require_no_leftover(c.value));
    return a;
}

std::expected<RotationStatement, PairingError> decode_rotation_statement(
    std::span<const std::uint8_t> payload) {
    Common c;
    ZEL_TRY(c, read_common(payload, DevicePurpose::DeviceRotation));
    PayloadReader r(*c.value.if_map());
    RotationStatement s{c.challenge_id, c.nonce, {}, {}, {}, 0};
    ZEL_TRY(s.device_id, r.take_bytes<16>(5));
    ZEL_TRY(s.current_kid, r.take_bytes<32>(6));
    ZEL_TRY(s.new_public_key, r.take_bytes<32>(7));
    ZEL_TRY(s.key_seq, r.take_uint(8));
    ZEL_TRY_VOID(require_no_leftover(c.value));
    return s;
}

std::expected<SignedDeviceMessage, PairingError> sign_device_auth_proof(
    const DeviceAuthProof& proof, const crypto::Ed25519SigningKey& key, std::string_view audience) {
    if (!key_has_kid(key, proof.kid))
        return kid_mismatch();
    return sign_device_message(encode_device_auth_proof(proof), DeviceMessageKind::DeviceAuth, key,
                               audience);
}

std::expected<SignedDeviceMessage, PairingError> sign_pairing_proof(
    const PairingProof& proof, const crypto::Ed25519SigningKey& key, std::string_view audience) {
    if (!key_is(key, proof.device_public_key))
        return kid_mismatch();
    return sign_device_message(encode_pairing_proof(proof), DeviceMessageKind::DevicePairing, key,
                               audience);
}

std::expected<SignedDeviceMessage, PairingError> sign_pairing_acceptance(
    const PairingAcceptance& acceptance, const crypto::Ed25519SigningKey& key,
    std::string_view audience) {
    if (!key_has_kid(key, acceptance.kid))
        return kid_mismatch();
    return sign_device_message(encode_pairing_acceptance(acceptance),
                               DeviceMessageKind::DevicePairingAccept, key, audience);
}

std::expected<SignedDeviceMessage, PairingError> sign_rotation_by_current_key(
    const RotationStatement& statement, const crypto::Ed25519SigningKey& key,
    std::string_view audience) {
    if (!key_has_kid(key, statement.current_kid))
        return kid_mismatch();
    return sign_device_message(encode_rotation_statement(statement),
                               DeviceMessageKind::RotationCurrentKey, key, audience);
}

std::expected<SignedDeviceMessage, PairingError> sign_rotation_by_new_key(
    const RotationStatement& statement, const crypto::Ed25519SigningKey& key,
    std::string_view audience) {
    if (!key_is(key, statement.new_public_key))
        return kid_mismatch();
    return sign_device_message(encode_rotation_statement(statement),
                               DeviceMessageKind::RotationNewKey, key, audience);
}

std::string debug_text(const DeviceAuthProof& proof) {
    return fmt::format("DeviceAuthProof {{ kid: {}, .. }}", detail::quoted_hex(proof.kid));
}

std::string debug_text(const PairingProof& proof) {
    return fmt::format("PairingProof {{ kid: {}, .. }}", kid_hex(proof.device_public_key));
}

std::string debug_text(const PairingAcceptance& a) {
    return fmt::format("PairingAcceptance {{ kid: {}, device_id: {}, tenant_id: {}, .. }}",
                       detail::quoted_hex(a.kid), detail::quoted_hex(a.device_id),
                       detail::quoted_hex(a.tenant_id));
}

std::string debug_text(const RotationStatement& s) {
    return fmt::format(
        "RotationStatement {{ device_id: {}, current_kid: {}, new_kid: {}, key_seq: {}, .. }}",
        detail::quoted_hex(s.device_id), detail::quoted_hex(s.current_kid),
        kid_hex(s.new_public_key), s.key_seq);
}

std::string debug_text(const SignedDeviceMessage& m) {
    return fmt::format("SignedDeviceMessage {{ kid: {}, payload_len: {}, .. }}",
                       detail::quoted_hex(m.kid()), m.payload.size());
}

std::ostream& operator<<(std::ostream& out, const DeviceAuthProof& v) {
    return out << debug_text(v);
}
std::ostream& operator<<(std::ostream& out, const PairingProof& v) {
    return out << debug_text(v);
}
std::ostream& operator<<(std::ostream& out, const PairingAcceptance& v) {
    return out << debug_text(v);
}
std::ostream& operator<<(std::ostream& out, const RotationStatement& v) {
    return out << debug_text(v);
}
std::ostream& operator<<(std::ostream& out, const SignedDeviceMessage& v) {
    return out << debug_text(v);
}

}  // namespace zel::identity
