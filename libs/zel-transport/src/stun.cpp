#include "zel/transport/stun.hpp"

#include <algorithm>

#include "zel/base/byte_order.hpp"

namespace zel::transport::stun {

namespace {

rtc::stun::Message binding(rtc::stun::Class cls, const TransactionId& id) {
    rtc::stun::Message message;
    message.method = rtc::stun::method::Binding;
    message.cls = cls;
    message.transaction_id = id;
    return message;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> build_stun_binding_request(const TransactionId& id) {
    const auto encoded = rtc::stun::encode(binding(rtc::stun::Class::Request, id));
    std::array<std::uint8_t, kHeaderSize> out{};
    std::copy_n(encoded.begin(), out.size(), out.begin());
    return out;
}

std::optional<rtc::SocketAddr> stun_xor_mapped_address(std::span<const std::uint8_t> value,
                                                       const TransactionId& id) {
    // Its rules are these: more than 3 bytes, family 1 with 8 bytes or 2
    // with 20, the reserved byte unchecked.
    return rtc::stun::decode_xor_address(value, id);
}

// The codec's framing, with rules of its own past it: unlike the codec's
// decode, FINGERPRINT and MESSAGE-INTEGRITY are not looked at, attributes are
// not counted, and the walk ends at the first XOR-MAPPED-ADDRESS.
std::optional<BindingAnswer> parse_stun_binding_response(std::span<const std::uint8_t> d) {
    auto frame = rtc::stun::read_frame(d);
    if (!frame || frame->type != kBindingSuccess || frame->body.empty())
        return std::nullopt;
    const auto& id = frame->transaction_id;

    std::optional<rtc::SocketAddr> mapped;
    rtc::stun::AttributeReader reader(frame->body);
    while (!reader.done()) {
        const auto attribute = reader.next();
        if (!attribute)
            return std::nullopt;
        if (attribute->type == kXorMappedAddress) {
            auto address = stun_xor_mapped_address(attribute->value, id);
            if (!address)
                return std::nullopt;
            return BindingAnswer{id, *address};
        }
        if (attribute->type == kMappedAddress)
            mapped = rtc::stun::decode_address(attribute->value);  // the last one counts
    }
    if (!mapped)
        return std::nullopt;
    return BindingAnswer{id, *mapped};
}

std::optional<TransactionId> stun_binding_request_id(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize || d[0] != 0x00 || d[1] != 0x01)
        return std::nullopt;
    if (base::load_be32(d, 4) != kMagicCookie)
        return std::nullopt;
    TransactionId id;
    std::copy_n(d.begin() + 8, id.size(), id.begin());
    return id;
}

std::vector<std::uint8_t> build_stun_binding_success(const TransactionId& id,
                                                     const rtc::SocketAddr& mapped) {
    auto message = binding(rtc::stun::Class::Success, id);
    message.add_xor_address(rtc::stun::attr::XorMappedAddress, mapped);
    return rtc::stun::encode(message);
}

}  // namespace zel::transport::stun
