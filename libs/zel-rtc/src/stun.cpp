#include "zel/rtc/stun.hpp"

#include <cstring>

#include "crypto.hpp"
#include "zel/base/byte_order.hpp"

namespace zel::rtc::stun {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;

std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

std::uint16_t make_type(std::uint16_t m, Class c) {
    auto cls = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                      ((cls & 1) << 4) | ((cls & 2) << 7));
}

}  // namespace

std::string to_text(DecodeError error) {
    switch (error) {
        case DecodeError::TooShort:
            return "mensagem STUN curta demais";
        case DecodeError::NotStun:
            return "não é uma mensagem STUN";
        case DecodeError::BadLength:
            return "comprimento STUN inválido";
        case DecodeError::TooLarge:
            return "mensagem STUN grande demais";
        case DecodeError::BadAttribute:
            return "atributo STUN malformado";
        case DecodeError::TooManyAttributes:
            return "atributos STUN demais";
        case DecodeError::BadFingerprint:
            return "FINGERPRINT STUN inválido";
    }
    return "erro STUN";
}

std::uint32_t crc32(std::span<const std::uint8_t> data) {
    static const auto table = make_crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : data) {
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::uint16_t Message::type() const {
    return make_type(method, cls);
}

const Attribute* Message::find(std::uint16_t t) const {
    for (const auto& a : attributes) {
        if (a.type == t) {
            return &a;
        }
    }
    return nullptr;
}

void Message::add(std::uint16_t t, std::span<const std::uint8_t> value) {
    attributes.push_back(Attribute{t, {value.begin(), value.end()}});
}

void Message::add(std::uint16_t t, std::string_view value) {
    attributes.push_back(Attribute{t, {value.begin(), value.end()}});
}

void Message::add_u32(std::uint16_t t, std::uint32_t value) {
    std::vector<std::uint8_t> v;
    base::append_be32(v, value);
    attributes.push_back(Attribute{t, std::move(v)});
}

void Message::add_u64(std::uint16_t t, std::uint64_t value) {
    std::vector<std::uint8_t> v;
    base::append_be64(v, value);
    attributes.push_back(Attribute{t, std::move(v)});
}

void Message::add_xor_address(std::uint16_t t, const SocketAddr& address) {
    attributes.push_back(Attribute{t, encode_xor_address(address, transaction_id)});
}

void Message::add_address(std::uint16_t t, const SocketAddr& address) {
    attributes.push_back(Attribute{t, encode_address(address)});
}

void Message::add_error_code(const ErrorCode& error) {
    std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>((error.code / 100) & 0x07),
                                static_cast<std::uint8_t>(error.code % 100)};
    v.insert(v.end(), error.reason.begin(), error.reason.end());
    attributes.push_back(Attribute{attr::ErrorCode, std::move(v)});
}

std::optional<std::string_view> Message::text(std::uint16_t t) const {
    const auto* a = find(t);
    if (a == nullptr) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::uint32_t> Message::u32(std::uint16_t t) const {
    const auto* a = find(t);
    if (a == nullptr || a->value.size() != 4) {
        return std::nullopt;
    }
    return base::load_be32(a->value, 0);
}

std::optional<std::uint64_t> Message::u64(std::uint16_t t) const {
    const auto* a = find(t);
    if (a == nullptr || a->value.size() != 8) {
        return std::nullopt;
    }
    return base::load_be64(a->value, 0);
}

std::optional<SocketAddr> Message::xor_address(std::uint16_t t) const {
    const auto* a = find(t);
    if (a == nullptr) {
        return std::nullopt;
    }
    return decode_xor_address(a->value, transaction_id);
}

std::optional<SocketAddr> Message::address(std::uint16_t t) const {
    const auto* a = find(t);
    if (a == nullptr) {
        return std::nullopt;
    }
    return decode_address(a->value);
}

std::optional<ErrorCode> Message::error_code() const {
    const auto* a = find(attr::ErrorCode);
    if (a == nullptr || a->value.size() < 4) {
        return std::nullopt;
    }
    const auto& v = a->value;
    unsigned cls = v[2] & 0x07;
    unsigned number = v[3];
    if (cls < 3 || cls > 6 || number > 99) {
        return std::nullopt;
    }
    return ErrorCode{static_cast<std::uint16_t>(cls * 100 + number),
                     std::string(v.begin() + 4, v.end())};
}

std::optional<SocketAddr> Message::mapped_address() const {
    if (auto x = xor_address(attr::XorMappedAddress)) {
        return x;
    }
    return address(attr::MappedAddress);
}

bool looks_like_stun(std::span<const std::uint8_t> datagram) {
    return !datagram.empty() && datagram[0] <= 3;
}

std::expected<FrameView, DecodeError> read_frame(std::span<const std::uint8_t> b) {
    if (b.size() < kHeaderSize) {
        return std::unexpected(DecodeError::TooShort);
    }
    if (b.size() > kMaxMessageSize) {
        return std::unexpected(DecodeError::TooLarge);
    }
    if ((b[0] & 0xC0) != 0 || base::load_be32(b, 4) != kMagicCookie) {
        return std::unexpected(DecodeError::NotStun);
    }
    std::size_t length = base::load_be16(b, 2);
    if (length % 4 != 0 || kHeaderSize + length != b.size()) {
        return std::unexpected(DecodeError::BadLength);
    }
    FrameView frame;
    frame.type = base::load_be16(b, 0);
    std::memcpy(frame.transaction_id.data(), b.data() + 8, 12);
    frame.body = b.subspan(kHeaderSize);
    return frame;
}

std::expected<AttributeView, DecodeError> AttributeReader::next() {
    if (body_.size() - at_ < 4) {
        return std::unexpected(DecodeError::BadAttribute);
    }
    std::uint16_t type = base::load_be16(body_, at_);
    std::size_t len = base::load_be16(body_, at_ + 2);
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (body_.size() - at_ - 4 < padded) {
        return std::unexpected(DecodeError::BadAttribute);
    }
    AttributeView attribute{type, body_.subspan(at_ + 4, len)};
    at_ += 4 + padded;
    return attribute;
}

std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> b) {
    auto frame = read_frame(b);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    Message m;
    std::uint16_t t = frame->type;
    m.method = static_cast<std::uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
    m.cls = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
    m.transaction_id = frame->transaction_id;

    AttributeReader reader(frame->body);
    std::size_t count = 0;
    while (!reader.done()) {
        const std::size_t at = kHeaderSize + reader.offset();
        auto attribute = reader.next();
        if (!attribute) {
            return std::unexpected(attribute.error());
        }
        const auto type = attribute->type;
        const auto value = attribute->value;
        if (type == attr::Fingerprint) {
            if (value.size() != 4 || at + 8 != b.size()) {
                return std::unexpected(DecodeError::BadFingerprint);
            }
            if ((crc32(b.first(at)) ^ kFingerprintXor) != base::load_be32(value, 0)) {
                return std::unexpected(DecodeError::BadFingerprint);
            }
            m.has_fingerprint = true;
        } else if (!m.integrity_offset) {
            if (type == attr::MessageIntegrity) {
                if (value.size() != 20) {
                    return std::unexpected(DecodeError::BadAttribute);
                }
                m.integrity_offset = at;
            } else if (++count > kMaxAttributes) {
                // Only kept attributes count: MESSAGE-INTEGRITY and
                // FINGERPRINT are framing, and ignored ones cost no memory.
                return std::unexpected(DecodeError::TooManyAttributes);
            }
            m.attributes.push_back(Attribute{type, {value.begin(), value.end()}});
        }
    }
    m.raw.assign(b.begin(), b.end());
    return m;
}

std::vector<std::uint8_t> encode(const Message& m, const EncodeOptions& options) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + 64);
    base::append_be16(out, m.type());
    base::append_be16(out, 0);
    base::append_be32(out, kMagicCookie);
    out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
    for (const auto& a : m.attributes) {
        if (a.type == attr::MessageIntegrity || a.type == attr::Fingerprint) {
            continue;  // computed below
        }
        auto len = std::min<std::size_t>(a.value.size(), 0xFFFF);
        base::append_be16(out, a.type);
        base::append_be16(out, static_cast<std::uint16_t>(len));
        out.insert(out.end(), a.value.begin(), a.value.begin() + static_cast<std::ptrdiff_t>(len));
        while (out.size() % 4 != 0) {
            out.push_back(0);
        }
    }
    if (!options.integrity_key.empty()) {
        base::store_be16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 24));
        auto mac = crypto::hmac_sha1(options.integrity_key, out);
        base::append_be16(out, attr::MessageIntegrity);
        base::append_be16(out, 20);
        out.insert(out.end(), mac.begin(), mac.end());
    }
    if (options.fingerprint) {
        base::store_be16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 8));
        auto crc = crc32(out) ^ kFingerprintXor;
        base::append_be16(out, attr::Fingerprint);
        base::append_be16(out, 4);
        base::append_be32(out, crc);
    }
    base::store_be16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
    return out;
}

bool check_integrity(const Message& m, std::span<const std::uint8_t> key) {
    if (!m.integrity_offset || m.raw.size() < *m.integrity_offset + 24) {
        return false;
    }
    std::size_t at = *m.integrity_offset;
    std::vector<std::uint8_t> covered(m.raw.begin(),
                                      m.raw.begin() + static_cast<std::ptrdiff_t>(at));
    base::store_be16(covered, 2, static_cast<std::uint16_t>(at + 24 - kHeaderSize));
    auto mac = crypto::hmac_sha1(key, covered);
    return crypto::equal_ct(mac, std::span(m.raw).subspan(at + 4, 20));
}

std::vector<std::uint8_t> short_term_key(std::string_view password) {
    return {password.begin(), password.end()};
}

std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    joined.append(username).append(":").append(realm).append(":").append(password);
    auto digest =
        crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
    return {digest.begin(), digest.end()};
}

std::vector<std::uint8_t> encode_address(const SocketAddr& a) {
    std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(a.ip.is_v4() ? 1 : 2)};
    base::append_be16(v, a.port);
    v.insert(v.end(), a.ip.octets.begin(),
             a.ip.octets.begin() + static_cast<std::ptrdiff_t>(a.ip.size()));
    return v;
}

std::vector<std::uint8_t> encode_xor_address(const SocketAddr& a, const TransactionId& id) {
    auto v = encode_address(a);
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, id.data(), 12);
    v[2] ^= mask[0];
    v[3] ^= mask[1];
    for (std::size_t i = 4; i < v.size(); ++i) {
        v[i] ^= mask[i - 4];
    }
    return v;
}

std::optional<SocketAddr> decode_address(std::span<const std::uint8_t> v) {
    if (v.size() < 4) {
        return std::nullopt;
    }
    SocketAddr a;
    if (v[1] == 1 && v.size() == 8) {
        a.ip.family = IpAddr::Family::V4;
    } else if (v[1] == 2 && v.size() == 20) {
        a.ip.family = IpAddr::Family::V6;
    } else {
        return std::nullopt;
    }
    a.port = base::load_be16(v, 2);
    std::memcpy(a.ip.octets.data(), v.data() + 4, v.size() - 4);
    return a;
}

std::optional<SocketAddr> decode_xor_address(std::span<const std::uint8_t> v,
                                             const TransactionId& id) {
    auto a = decode_address(v);
    if (!a) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask.data() + 4, id.data(), 12);
    a->port ^= 0x2112;
    for (std::size_t i = 0; i < a->ip.size(); ++i) {
        a->ip.octets[i] ^= mask[i];
    }
    return a;
}

}  // namespace zel::rtc::stun
