#include "zel/update/release_keys.hpp"

#include <algorithm>
#include <array>

#include "zel/base/hex.hpp"
#include "zel/base/utf8.hpp"
#include "zel/crypto/ed25519.hpp"

namespace zel::update {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        bool ok = true;
        if (!is_white_space(base::decode_utf8(text, next, ok)) || !ok)
            break;
        start = next;
    }
    std::size_t end = start;  // one past the last character that is not white space
    for (std::size_t pos = start; pos < text.size();) {
        bool ok = true;
        const char32_t c = base::decode_utf8(text, pos, ok);
        if (!ok || !is_white_space(c))
            end = pos;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::expected<std::vector<ReleaseKey>, std::string> parse_release_keys(std::string_view text) {
    std::vector<ReleaseKey> keys;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string_view piece = trim_white_space(
            text.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (!piece.empty()) {
            auto bytes = base::decode_hex(piece, base::HexDigits::AnyCase);
            if (!bytes)
                return std::unexpected("chave de release não é hex de 32 bytes");
            if (bytes->size() != 32)
                return std::unexpected("chave de release não tem 32 bytes");
            std::array<std::uint8_t, 32> raw{};
            std::copy(bytes->begin(), bytes->end(), raw.begin());
            auto key = crypto::Ed25519PublicKey::from_bytes(raw);
            if (!key)
                return std::unexpected("chave de release inválida");
            if (key->is_small_order())
                return std::unexpected("chave de release fraca");
            if (std::find(keys.begin(), keys.end(), *key) != keys.end())
                return std::unexpected("chave de release repetida");
            keys.push_back(*key);
        }
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    if (keys.size() > kMaxReleaseKeys)
        return std::unexpected("chaves de release demais");
    return keys;
}

}  // namespace zel::update
