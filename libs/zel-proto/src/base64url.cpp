#include "zel/proto/base64url.hpp"

#include "zel/base/try.hpp"
#include "zel/proto/text.hpp"

namespace zel::proto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0xFF marks a byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> make_reverse() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = 0xFF;
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr auto kReverse = make_reverse();

// Number of bytes a text of `len` characters stands for; false for a length
// that no encoding has.
bool decoded_length(std::size_t len, std::size_t& n) {
    if (len % 4 == 1)
        return false;
    n = len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1);
    return true;
}

// Strict decoding of `text` into exactly `out.size()` bytes (the caller
// checked that the lengths agree).
bool decode_strict(std::string_view text, std::span<std::uint8_t> out) {
    std::size_t o = 0;
    std::size_t i = 0;
    const auto value = [&](std::size_t k, std::uint32_t& v) {
        const std::uint8_t d = kReverse[static_cast<unsigned char>(text[k])];
        if (d == 0xFF)
            return false;
        v = d;
        return true;
    };
    for (; i + 4 <= text.size(); i += 4) {
        std::uint32_t a, b, c, d;
        if (!value(i, a) || !value(i + 1, b) || !value(i + 2, c) || !value(i + 3, d))
            return false;
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        out[o++] = static_cast<std::uint8_t>(group >> 8);
        out[o++] = static_cast<std::uint8_t>(group);
    }
    const std::size_t rest = text.size() - i;
    if (rest == 2) {
        std::uint32_t a, b;
        if (!value(i, a) || !value(i + 1, b))
            return false;
        if ((b & 0x0F) != 0)
            return false;
        out[o++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else if (rest == 3) {
        std::uint32_t a, b, c;
        if (!value(i, a) || !value(i + 1, b) || !value(i + 2, c))
            return false;
        if ((c & 0x03) != 0)
            return false;
        const std::uint32_t group = (a << 10) | (b << 4) | (c >> 2);
        out[o++] = static_cast<std::uint8_t>(group >> 8);
        out[o++] = static_cast<std::uint8_t>(group);
    }
    return o == out.size();
}

}  // namespace

std::string_view to_text(Base64Error error) {
    switch (error) {
        case Base64Error::UnexpectedLength:
            return "tamanho base64url inesperado";
        case Base64Error::Invalid:
            return "base64url inválido ou não canônico";
        case Base64Error::OutOfBounds:
            return "tamanho base64url fora dos limites";
    }
    return "base64url inválido ou não canônico";
}

namespace {

template <class Text>
void append_encoded(Text& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + base64url_length(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(kAlphabet[(g >> 6) & 63]);
        out.push_back(kAlphabet[g & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t g =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(kAlphabet[(g >> 6) & 63]);
    }
}

}  // namespace

void append_base64url(std::string& out, std::span<const std::uint8_t> bytes) {
    append_encoded(out, bytes);
}

void append_base64url(WipedString& out, std::span<const std::uint8_t> bytes) {
    append_encoded(out, bytes);
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64url(out, bytes);
    return out;
}

SecretText encode_base64url_secret(const Secret32& secret) {
    std::string text;
    text.reserve(base64url_length(32));
    append_base64url(text, secret.bytes());
    SecretText out(text);
    secure_clear(text);
    return out;
}

std::expected<void, Base64Error> decode_base64url_into(std::string_view text,
                                                       std::span<std::uint8_t> out) {
    // The length test comes first: a padded exact-length text is a length fault.
    if (text.size() != base64url_length(out.size())) {
        return std::unexpected(Base64Error::UnexpectedLength);
    }
    if (!decode_strict(text, out)) {
        secure_zero(out.data(), out.size());
        return std::unexpected(Base64Error::Invalid);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url_exact(std::string_view text,
                                                                             std::size_t n) {
    std::vector<std::uint8_t> out(n);
    ZEL_TRY_VOID(decode_base64url_into(text, out));
    return out;
}

std::expected<Secret32, Base64Error> decode_base64url_secret32(std::string_view text) {
    Secret32 secret;
    if (auto r = decode_base64url_into(text, secret.mutable_bytes()); !r) {
        return std::unexpected(r.error());
    }
    return secret;
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64url_bounded(
    std::string_view text, std::size_t min, std::size_t max) {
    if (!char_count_in_range(text, min, max))
        return std::unexpected(Base64Error::OutOfBounds);
    std::size_t n = 0;
    if (!decoded_length(text.size(), n))
        return std::unexpected(Base64Error::Invalid);
    std::vector<std::uint8_t> out(n);
    if (!decode_strict(text, out))
        return std::unexpected(Base64Error::Invalid);
    return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> check_signed_object_size(
    std::vector<std::uint8_t> bytes) {
    const std::size_t len = base64url_length(bytes.size());
    if (len < 2 || len > 8192)
        return std::unexpected(Base64Error::OutOfBounds);
    return bytes;
}

}  // namespace zel::proto
