/*
 * Makes a Secret from random bytes or from hex text, and turns one back into hex. Both makers hold
 * the bytes in a local array first and wipe it with secure_zero once the Secret is built.
 * Streaming a Secret prints the fixed kSecretDebug instead of its bytes.
 */
#include "zel/ipc/secret.hpp"

#include <ostream>

#include "zel/base/hex.hpp"

namespace zel::ipc {

namespace {

// Unicode white space as a UTF-8 prefix of `text`: its length, or 0.
std::size_t white_space_at(std::string_view text) {
    // The text must not be empty; both callers see to that.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide) {
        if (text.starts_with(w))
            return w.size();
    }
    return 0;
}

// Tries endings of one to three bytes, the lengths white_space_at can return. The match must fill
// the whole ending: in "A" followed by a space, length 1 fits at once.
std::size_t white_space_before(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        const auto tail = text.substr(text.size() - len);
        if (white_space_at(tail) == len)
            return len;
    }
    return 0;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Secret&) {
    return out << kSecretDebug;
}

std::expected<Secret, crypto::RandomError> secret_random() {
    auto bytes = crypto::random_array<kSecretSize>();
    if (!bytes)
        return std::unexpected(bytes.error());
    Secret secret(*bytes);
    crypto::secure_zero(*bytes);
    return secret;
}

std::string secret_to_hex(const Secret& secret) {
    return base::hex_text(secret.bytes());
}

std::optional<Secret> secret_from_hex(std::string_view text) {
    while (!text.empty()) {
        const auto n = white_space_at(text);
        if (n == 0)
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const auto n = white_space_before(text);
        if (n == 0)
            break;
        text.remove_suffix(n);
    }
    std::array<std::uint8_t, kSecretSize> bytes{};
    if (!base::decode_hex_into(text, bytes, base::HexDigits::AnyCase)) {
        // A failed decode may already have stored some digits, so this path wipes the array too.
        crypto::secure_zero(bytes);
        return std::nullopt;
    }
    Secret secret(bytes);
    crypto::secure_zero(bytes);
    return secret;
}

}  // namespace zel::ipc
