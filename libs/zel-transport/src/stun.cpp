#include "zel/transport/stun.hpp"

#include <algorithm>

namespace zel::transport::stun {

namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put16(std::uint8_t* out, std::size_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

void put_header(std::uint8_t* out, std::uint16_t type, std::size_t length,
                const TransactionId& id) {
    put16(out, type);
    put16(out + 2, length);
    out[4] = 0x21;
    out[5] = 0x12;
    out[6] = 0xA4;
    out[7] = 0x42;
    std::copy(id.begin(), id.end(), out + 8);
}

bool has_cookie(std::span<const std::uint8_t> d) {
    return d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
}

TransactionId id_of(std::span<const std::uint8_t> d) {
    TransactionId id;
    std::copy(d.begin() + 8, d.begin() + 20, id.begin());
    return id;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> build_stun_binding_request(const TransactionId& id) {
    std::array<std::uint8_t, kHeaderSize> out{};
    put_header(out.data(), kBindingRequest, 0, id);
    return out;
}

std::optional<rtc::SocketAddr> stun_xor_mapped_address(std::span<const std::uint8_t> value,
                                                       const TransactionId& id) {
    // Its rules are these: more than 3 bytes, family 1 with 8 bytes or 2
    // with 20, the reserved byte unchecked.
    return rtc::stun::decode_xor_address(value, id);
}

std::optional<BindingAnswer> parse_stun_binding_response(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize || d[0] >= 0x40 || get16(d, 0) != kBindingSuccess || !has_cookie(d))
        return std::nullopt;
    const std::size_t length = get16(d, 2);
    if (length % 4 != 0 || d.size() != kHeaderSize + length || length == 0)
        return std::nullopt;
    const auto id = id_of(d);

    std::optional<rtc::SocketAddr> mapped;
    std::size_t at = kHeaderSize;
    while (d.size() - at > 3) {
        const auto type = get16(d, at);
        const std::size_t n = get16(d, at + 2);
        const std::size_t occupied = 4 + (n + 3) / 4 * 4;
        if (d.size() - at < occupied)
            return std::nullopt;
        const auto value = d.subspan(at + 4, n);
        if (type == kXorMappedAddress) {
            auto address = stun_xor_mapped_address(value, id);
            if (!address)
                return std::nullopt;
            return BindingAnswer{id, *address};
        }
        if (type == kMappedAddress)
            mapped = rtc::stun::decode_address(value);  // the last one counts
        at += occupied;
    }
    if (!mapped)
        return std::nullopt;
    return BindingAnswer{id, *mapped};
}

std::optional<TransactionId> stun_binding_request_id(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize || d[0] != 0x00 || d[1] != 0x01 || !has_cookie(d))
        return std::nullopt;
    return id_of(d);
}

std::vector<std::uint8_t> build_stun_binding_success(const TransactionId& id,
                                                     const rtc::SocketAddr& mapped) {
    const auto value = rtc::stun::encode_xor_address(mapped, id);
    std::vector<std::uint8_t> out(kHeaderSize + 4 + value.size());
    put_header(out.data(), kBindingSuccess, 4 + value.size(), id);
    put16(out.data() + kHeaderSize, kXorMappedAddress);
    put16(out.data() + kHeaderSize + 2, value.size());
    std::copy(value.begin(), value.end(), out.begin() + kHeaderSize + 4);
    return out;
}

}  // namespace zel::transport::stun
