#include "zel/identity/device/pairing_code.hpp"

#include <ostream>

#include "zel/base/hex.hpp"

namespace zel::identity {

RandomFill system_random() {
    return [](std::span<std::uint8_t> out) { return crypto::fill_random(out); };
}

std::ostream& operator<<(std::ostream& out, const PairingCode&) {
    return out << kPairingCodeDebug;
}

std::expected<PairingCode, PairingError> normalize_pairing_code(std::string_view text) {
    const auto refuse = [] {
        return std::unexpected(PairingError::of(PairingErrorKind::InvalidCode));
    };
    if (text.empty() || text.size() > kMaxPairingCodeInput)
        return refuse();
    // Built in a zeroing holder, so no copy of the code outlives a failure.
    crypto::SecureArray<kMaxPairingCodeLength> buffer;
    std::size_t length = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == ' ' || b == '-')
            continue;
        // Any non-ASCII character, whatever its encoding, has a byte >= 0x80.
        if (b < 0x21 || b > 0x7e || length == kMaxPairingCodeLength)
            return refuse();
        buffer.data()[length++] = (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b & ~0x20u)
                                                         : static_cast<std::uint8_t>(b);
    }
    if (length == 0)
        return refuse();
    return PairingCode(crypto::SecureBytes(std::span<const std::uint8_t>(buffer.data(), length)));
}

std::expected<PairingCode, PairingError> require_canonical_pairing_code(std::string_view text) {
    auto code = normalize_pairing_code(text);
    if (!code)
        return code;
    if (!bytes_equal_ct(code->bytes(), crypto::as_bytes(text)))
        return std::unexpected(PairingError::of(PairingErrorKind::InvalidCode));
    return code;
}

std::expected<CodeAlphabet, PairingError> CodeAlphabet::create(std::string_view text) {
    const auto refuse = [] {
        return std::unexpected(PairingError::of(PairingErrorKind::PolicyOutOfBounds));
    };
    if (text.size() < 2)
        return refuse();
    std::array<bool, 128> seen{};
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7e || (b >= 'a' && b <= 'z') || b == '-' || seen[b])
            return refuse();
        seen[b] = true;
    }
    return CodeAlphabet(std::string(text));
}

std::expected<void, PairingError> check_code_policy(const std::optional<CodeAlphabet>& alphabet,
                                                    const PairingCode& code) {
    const auto refuse = [] {
        return std::unexpected(PairingError::of(PairingErrorKind::CodePolicy));
    };
    std::uint64_t n = kDefaultCodeAlphabetSize;
    if (alphabet) {
        if (alphabet->size() == 0)
            return refuse();
        for (char c : code.text()) {
            if (!alphabet->contains(c))
                return refuse();
        }
        n = alphabet->size();
    }
    // Stops at the floor: below 2^40 times at most 94 symbols, 64 bits hold it exactly.
    constexpr std::uint64_t kFloor = std::uint64_t{1} << 40;
    std::uint64_t space = 1;
    for (std::size_t i = 0; i < code.size() && space < kFloor; ++i)
        space *= n;
    if (space < kFloor)
        return refuse();
    return {};
}

std::string pairing_fingerprint_text(std::span<const std::uint8_t, 32> digest) {
    // "XXXX-XXXX-XXXX-XXXX": the first eight bytes, two to a group.
    std::string out;
    out.reserve(19);
    for (std::size_t i = 0; i < 8; i += 2) {
        if (i > 0)
            out.push_back('-');
        base::append_hex(out, digest.subspan(i, 2), base::HexCase::Upper);
    }
    return out;
}

std::uint64_t pairing_fingerprint_value(std::span<const std::uint8_t, 32> digest) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | digest[i];
    return value;
}

std::expected<std::string, PairingError> random_pairing_code(const RandomFill& random) {
    crypto::SecureArray<10> drawn;
    if (!random(drawn.span()))
        return std::unexpected(PairingError::of(PairingErrorKind::Rng));
    std::string code;
    code.reserve(11);
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 5)
            code.push_back('-');
        code.push_back(kCrockfordAlphabet[drawn.data()[i] & 0x1f]);
    }
    return code;
}

}  // namespace zel::identity
