#pragma once
// Pairing codes (their text rules, alphabet and entropy rule), the short
// fingerprint text people compare by eye, and the small helpers the pairing
// model shares.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zel/crypto/bytes.hpp"
#include "zel/crypto/hmac.hpp"
#include "zel/crypto/random.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/identity/device/pairing_error.hpp"

namespace zel::identity {

// Where random identifiers, nonces and codes come from; production uses the
// operating system's generator, tests can make it fail.
using RandomFill = std::function<std::expected<void, crypto::RandomError>(std::span<std::uint8_t>)>;
RandomFill system_random();

inline constexpr std::size_t kMaxPairingCodeInput = 256;
inline constexpr std::size_t kMaxPairingCodeLength = 64;

// A normalised pairing code: 1 to 64 printable ASCII characters without
// lower-case letters, spaces or "-". Zeroed when released; its diagnostic
// form never shows the text.
class PairingCode {
  public:
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    crypto::ByteView bytes() const noexcept { return bytes_.span(); }
    std::size_t size() const noexcept { return bytes_.size(); }

    friend bool operator==(const PairingCode& a, const PairingCode& b) noexcept {
        return a.bytes_ == b.bytes_;
    }
    friend std::ostream& operator<<(std::ostream& out, const PairingCode& code);

  private:
    explicit PairingCode(crypto::SecureBytes bytes) noexcept : bytes_(std::move(bytes)) {}
    crypto::SecureBytes bytes_;
    friend std::expected<PairingCode, PairingError> normalize_pairing_code(std::string_view);
};

inline constexpr std::string_view kPairingCodeDebug = "PairingCode(<redigido>)";

// Drops spaces and "-", upper-cases a-z; any other character outside
// 0x21..0x7E, an input over 256 bytes, or a result outside 1..64 characters
// is InvalidCode.
[[nodiscard]] std::expected<PairingCode, PairingError> normalize_pairing_code(
    std::string_view text);

// The code only when `text` is already normalised (InvalidCode otherwise).
[[nodiscard]] std::expected<PairingCode, PairingError> require_canonical_pairing_code(
    std::string_view text);

// A custom code alphabet: at least 2 distinct characters, each printable
// ASCII, not a-z and not "-".
class CodeAlphabet {
  public:
    // PolicyOutOfBounds when a rule is broken.
    [[nodiscard]] static std::expected<CodeAlphabet, PairingError> create(std::string_view text);

    std::string_view characters() const noexcept { return chars_; }
    std::size_t size() const noexcept { return chars_.size(); }
    bool contains(char c) const noexcept { return chars_.find(c) != std::string::npos; }

    friend bool operator==(const CodeAlphabet&, const CodeAlphabet&) = default;

  private:
    explicit CodeAlphabet(std::string chars) : chars_(std::move(chars)) {}
    std::string chars_;
};

inline constexpr std::size_t kDefaultCodeAlphabetSize = 32;

struct PairingCodePolicy {
    std::optional<CodeAlphabet> alphabet;  // none: the default alphabet of 32 symbols
    std::uint64_t pending_ttl_secs = 600;
};

// Every character in the custom alphabet, and alphabet size ^ length of at
// least 2^40; else CodePolicy.
[[nodiscard]] std::expected<void, PairingError> check_code_policy(
    const std::optional<CodeAlphabet>& alphabet, const PairingCode& code);

// '0123-4567-89AB-CDEF' from the first 8 bytes of a digest (the device key
// id): what the pair command, the local answer and the status report show.
std::string pairing_fingerprint_text(std::span<const std::uint8_t, 32> digest);

// The same 8 bytes as one big-endian number: the value the operator's
// confirmation carries.
std::uint64_t pairing_fingerprint_value(std::span<const std::uint8_t, 32> digest) noexcept;

// The alphabet of the device's random codes (Crockford base32: no I, L, O, U).
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Ten random characters as "XXXXX-XXXXX"; Rng when the generator fails.
[[nodiscard]] std::expected<std::string, PairingError> random_pairing_code(
    const RandomFill& random = system_random());

inline crypto::Sha256Digest hmac_sha256(std::span<const std::uint8_t, 32> key,
                                        crypto::ByteView message) noexcept {
    return crypto::hmac_sha256(key, message);
}

// Different lengths are unequal at once; otherwise no early exit.
inline bool bytes_equal_ct(crypto::ByteView a, crypto::ByteView b) noexcept {
    return crypto::constant_time_equal(a, b);
}

// t at least the larger lower bound and at most upper, both ends inclusive.
constexpr bool is_within_window(std::uint64_t t, std::uint64_t lower_a, std::uint64_t lower_b,
                                std::uint64_t upper) noexcept {
    return t >= (lower_a > lower_b ? lower_a : lower_b) && t <= upper;
}

}  // namespace zel::identity

template <>
struct fmt::formatter<zel::identity::PairingCode> : fmt::formatter<std::string_view> {
    auto format(const zel::identity::PairingCode&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::identity::kPairingCodeDebug, ctx);
    }
};
