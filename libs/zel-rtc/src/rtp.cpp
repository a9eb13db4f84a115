/*
 * Sorts datagrams that share one socket by their first bytes, and reads and writes RTP headers.
 * parse_rtp() reports where the payload lies inside the caller's buffer instead of copying it.
 * SequenceUnwrapper widens the 16-bit sequence number of a header to 64 bits, so that callers can
 * order packets across a wrap.
 */
#include "zel/rtc/rtp.hpp"

#include <array>

#include "zel/base/byte_order.hpp"

namespace zel::rtc {

PacketClass classify_packet(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return PacketClass::Other;
    }
    std::uint8_t b = data[0];
    if (b <= 3) {
        return PacketClass::Stun;
    }
    if (b >= 20 && b <= 63) {
        return PacketClass::Dtls;
    }
    if (b >= 128 && b <= 191) {
        if (data.size() < 2) {
            return PacketClass::Other;
        }
        std::uint8_t pt = data[1] & 0x7F;
        // With the top bit masked off, RTCP types 192 to 223 land on 64 to 95: 200 becomes 72. An
        // RTP payload type in that range would be taken for RTCP.
        return pt >= 64 && pt <= 95 ? PacketClass::Rtcp : PacketClass::Rtp;
    }
    return PacketClass::Other;
}

std::optional<RtpHeader> parse_rtp(std::span<const std::uint8_t> p) {
    if (p.size() < 12 || (p[0] >> 6) != 2) {
        return std::nullopt;
    }
    RtpHeader h;
    bool padding = (p[0] & 0x20) != 0;
    bool extension = (p[0] & 0x10) != 0;
    std::size_t csrc = p[0] & 0x0F;
    h.marker = (p[1] & 0x80) != 0;
    h.payload_type = p[1] & 0x7F;
    h.sequence = base::load_be16(p, 2);
    h.timestamp = base::load_be32(p, 4);
    h.ssrc = base::load_be32(p, 8);
    std::size_t at = 12 + 4 * csrc;
    if (at > p.size()) {
        return std::nullopt;
    }
    if (extension) {
        if (at + 4 > p.size()) {
            return std::nullopt;
        }
        std::size_t words = base::load_be16(p, at + 2);
        // The extension length leaves out its own four-byte header; the contents are skipped.
        at += 4 + 4 * words;
        if (at > p.size()) {
            return std::nullopt;
        }
    }
    std::size_t end = p.size();
    if (padding) {
        std::size_t pad = p[end - 1];
        // The last byte counts the padding including itself. Padding may use up the whole payload
        // but not reach into the header.
        if (pad == 0 || at + pad > end) {
            return std::nullopt;
        }
        end -= pad;
    }
    h.payload_offset = at;
    h.payload_size = end - at;
    return h;
}

void write_rtp_header(std::vector<std::uint8_t>& out, bool marker, std::uint8_t payload_type,
                      std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc) {
    // 0x80 is version 2 without padding, extension or CSRCs.
    std::array<std::uint8_t, 12> h{
        0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F))};
    base::store_be16(h, 2, sequence);
    base::store_be32(h, 4, timestamp);
    base::store_be32(h, 8, ssrc);
    out.insert(out.end(), h.begin(), h.end());
}

std::uint64_t SequenceUnwrapper::unwrap(std::uint16_t sequence) {
    if (!last_) {
        last_ = (std::uint64_t{1} << 16) + sequence;  // room below for reordering
        return *last_;
    }
    std::uint64_t last = *last_;
    // The signed 16-bit distance picks the nearest match: after 131071 (65535 in the second
    // cycle), number 2 is 3 ahead and becomes 131074.
    auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - last));
    auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(last) + diff);
    // Late packets do not move the reference back.
    if (value > last) {
        last_ = value;
    }
    return value;
}

}  // namespace zel::rtc
