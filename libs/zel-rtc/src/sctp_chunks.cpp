// SCTP's chunks: reading and writing INIT, cookies, DATA, errors and
// re-configuration.

#include "sctp_chunks.hpp"

#include <cstring>

#include "crypto.hpp"
#include "sctp_checksum.hpp"

namespace zel::rtc::detail {

using base::append_be16;
using base::append_be32;
using base::load_be16;
using base::load_be32;

namespace {

// Known and of no use here: addresses, cookie preservative, host name, ECN,
// padding and the authentication parameters.
bool ignored_init_param(std::uint16_t type) {
    // True keeps the type out of the report and lets read_init go on. Without it, 5, 6, 9 and 11
    // would end the walk there, as their top bit is clear.
    return type == 5 || type == 6 || type == 9 || type == 11 || type == 0x8000 || type == 0x8001 ||
           type == 0x8002 || type == 0x8003 || type == 0x8004;
}

// The cause has a length of its own, which counts its 4-byte header but no padding. With 5 bytes
// of info the cause says 9, the chunk around it 13, and make_chunk adds three zeros.
std::vector<std::uint8_t> error_chunk(std::uint16_t cause, std::span<const std::uint8_t> info) {
    std::vector<std::uint8_t> c;
    append_be16(c, cause);
    append_be16(c, static_cast<std::uint16_t>(4 + info.size()));
    c.insert(c.end(), info.begin(), info.end());
    return make_chunk(kError, 0, c);
}

}  // namespace

// The cookie in the result is a view into `body`, which must outlive it; unrecognized parameters
// are copied. A zero tag or stream count refuses the whole chunk, while a malformed parameter only
// ends the walk and keeps what was read before it.
std::optional<InitInfo> read_init(std::span<const std::uint8_t> body) {
    if (body.size() < 16) {
        return std::nullopt;
    }
    InitInfo info;
    info.tag = load_be32(body, 0);
    info.rwnd = load_be32(body, 4);
    info.os = load_be16(body, 8);
    info.mis = load_be16(body, 10);
    info.tsn = load_be32(body, 12);
    if (info.tag == 0 || info.os == 0 || info.mis == 0) {
        return std::nullopt;
    }
    std::size_t at = 16;
    while (at + 4 <= body.size()) {
        const std::uint16_t type = load_be16(body, at);
        const std::uint16_t len = load_be16(body, at + 2);
        // A length below 4 would make len - 4u wrap around, and a zero length would never move
        // `at` on.
        if (len < 4 || at + len > body.size()) {
            break;
        }
        auto value = body.subspan(at + 4, len - 4u);
        if (type == kParamStateCookie) {
            info.cookie = value;
        } else if (type == kParamSupportedExtensions) {
            for (auto t : value) {
                info.forward_tsn = info.forward_tsn || t == kForwardTsn;
                info.reconfig = info.reconfig || t == kReconfig;
            }
        } else if (type == kParamForwardTsnSupported) {
            info.forward_tsn = true;
        } else if (!ignored_init_param(type)) {
            // The type's top two bits say what to do with an unknown parameter: 0x4000 reports it,
            // 0x8000 goes on past it. So 0xC123 is reported and passed over, 0x8123 passed over
            // silently, and 0x4123 reported before the walk ends.
            if (type & 0x4000) {
                auto whole = body.subspan(at, len);
                info.unrecognized.insert(info.unrecognized.end(), whole.begin(), whole.end());
                pad4(info.unrecognized);
            }
            if ((type & 0x8000) == 0) {
                break;  // stop processing the rest
            }
        }
        // The length leaves out the padding: a parameter of length 6 moves `at` by 8.
        at += padded(len);
    }
    return info;
}

// `c` must be empty on entry, since finish_chunk writes the length at offset 2 and counts the
// whole vector. The result is 32 bytes, so a parameter the caller adds starts on a 4-byte
// boundary.
void write_init(std::vector<std::uint8_t>& c, std::uint8_t type, const InitFields& us) {
    c.push_back(type);
    c.push_back(0);
    append_be16(c, 0);  // length, set by finish_chunk
    append_be32(c, us.tag);
    append_be32(c, us.rwnd);
    append_be16(c, us.streams);
    append_be16(c, us.streams);
    append_be32(c, us.initial_tsn);
    append_be16(c, kParamSupportedExtensions);
    // 4 bytes of header and two chunk types; the padding after them is not counted.
    append_be16(c, 6);
    c.push_back(kForwardTsn);
    c.push_back(kReconfig);
    pad4(c);
    append_be16(c, kParamForwardTsnSupported);
    append_be16(c, 4);
}

void finish_chunk(std::vector<std::uint8_t>& c) {
    // Taken before pad4, because the chunk's length excludes its final padding.
    base::store_be16(c, 2, static_cast<std::uint16_t>(c.size()));
    pad4(c);
}

std::vector<std::uint8_t> make_chunk(std::uint8_t type, std::uint8_t flags,
                                     std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> c;
    c.reserve(4 + padded(body.size()));
    c.push_back(type);
    c.push_back(flags);
    append_be16(c, static_cast<std::uint16_t>(4 + body.size()));
    c.insert(c.end(), body.begin(), body.end());
    pad4(c);
    return c;
}

// The layout must match the offsets in read_cookie: 36 bytes of fields, then a 20-byte MAC over
// them. `c` may already hold the start of a chunk, so the MAC covers only what follows `at`.
void append_cookie(std::vector<std::uint8_t>& c, std::span<const std::uint8_t, 32> key,
                   const CookieFields& f) {
    const std::size_t at = c.size();
    append_be32(c, f.my_tag);
    append_be32(c, f.peer.tag);
    append_be32(c, f.peer.tsn);
    append_be32(c, f.peer.rwnd);
    append_be16(c, f.peer.os);
    append_be16(c, f.peer.mis);
    append_be32(c, f.my_initial_tsn);
    c.push_back(
        static_cast<std::uint8_t>((f.peer.forward_tsn ? 1 : 0) | (f.peer.reconfig ? 2 : 0)));
    // Three zeros bring made_ms to offset 28, which ends the fields at kCookieMacAt.
    c.push_back(0);
    c.push_back(0);
    c.push_back(0);
    base::append_be64(c, f.made_ms);
    const auto mac = crypto::hmac_sha1(key, std::span(c).subspan(at, kCookieMacAt));
    c.insert(c.end(), mac.begin(), mac.end());
}

std::optional<CookieFields> read_cookie(std::span<const std::uint8_t> k,
                                        std::span<const std::uint8_t, 32> key) {
    // The exact size makes every fixed offset below valid. The cookie's age is not judged here:
    // made_ms goes back to the caller.
    if (k.size() != kCookieSize) {
        return std::nullopt;
    }
    const auto mac = crypto::hmac_sha1(key, k.first(kCookieMacAt));
    if (!crypto::equal_ct(mac, k.subspan(kCookieMacAt))) {
        return std::nullopt;
    }
    CookieFields f;
    f.my_tag = load_be32(k, 0);
    f.peer.tag = load_be32(k, 4);
    f.peer.tsn = load_be32(k, 8);
    f.peer.rwnd = load_be32(k, 12);
    f.peer.os = load_be16(k, 16);
    f.peer.mis = load_be16(k, 18);
    f.my_initial_tsn = load_be32(k, 20);
    f.peer.forward_tsn = (k[24] & 1) != 0;
    f.peer.reconfig = (k[24] & 2) != 0;
    f.made_ms = base::load_be64(k, 28);
    return f;
}

std::optional<DataChunk> read_data(const Chunk& c) {
    if (c.body.size() <= 12) {
        return std::nullopt;
    }
    // Filled by position, so the order must follow DataChunk's members. The payload stays a view
    // into the received packet.
    return DataChunk{load_be32(c.body, 0),
                     load_be16(c.body, 4),
                     load_be16(c.body, 6),
                     load_be32(c.body, 8),
                     c.flags,
                     c.body.subspan(12)};
}

// A 5-byte payload gives a length field of 21 and takes 24 bytes. The payload must not lie in
// `packet`, whose storage may move in the resize.
void append_data(std::vector<std::uint8_t>& packet, const DataChunk& d) {
    const std::size_t at = packet.size();
    const std::size_t len = kDataHeader + d.payload.size();
    packet.resize(at + padded(len));
    const std::span<std::uint8_t> c = std::span(packet).subspan(at);
    c[0] = kData;
    c[1] = d.flags;
    base::store_be16(c, 2, static_cast<std::uint16_t>(len));
    base::store_be32(c, 4, d.tsn);
    base::store_be16(c, 8, d.stream);
    base::store_be16(c, 10, d.ssn);
    base::store_be32(c, 12, d.ppid);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!d.payload.empty()) {
        std::memcpy(c.data() + kDataHeader, d.payload.data(), d.payload.size());
    }
    std::memset(c.data() + len, 0, padded(len) - len);
}

std::vector<std::uint8_t> invalid_stream_error(std::uint16_t stream) {
    // The stream number in network order, then two reserved bytes.
    const std::array<std::uint8_t, 4> info{static_cast<std::uint8_t>(stream >> 8),
                                           static_cast<std::uint8_t>(stream), 0, 0};
    return error_chunk(1, info);
}

std::vector<std::uint8_t> stale_cookie_error(std::uint32_t staleness_us) {
    std::array<std::uint8_t, 4> info{};
    base::store_be32(info, 0, staleness_us);
    return error_chunk(3, info);
}

std::vector<std::uint8_t> unrecognized_chunk_error(std::span<const std::uint8_t> chunk) {
    return error_chunk(6, chunk);
}

std::vector<std::uint8_t> outgoing_reset_request(std::uint32_t seq, std::uint32_t response_seq,
                                                 std::uint32_t last_tsn,
                                                 std::span<const std::uint16_t> streams) {
    std::vector<std::uint8_t> param;
    append_be16(param, kParamOutgoingReset);
    // 16 is the 4-byte header and three 32-bit numbers; three streams make it 22. With no streams
    // it stays 16, which SctpReassembly::reset takes as all of them.
    append_be16(param, static_cast<std::uint16_t>(16 + 2 * streams.size()));
    append_be32(param, seq);
    append_be32(param, response_seq);
    append_be32(param, last_tsn);
    for (auto s : streams) {
        append_be16(param, s);
    }
    return make_chunk(kReconfig, 0, param);
}

std::vector<std::uint8_t> reconfig_response(std::uint32_t seq, std::uint32_t result) {
    std::vector<std::uint8_t> param;
    append_be16(param, kParamReconfigResponse);
    append_be16(param, 12);
    append_be32(param, seq);
    append_be32(param, result);
    return make_chunk(kReconfig, 0, param);
}

std::span<const std::uint8_t> PacketWriter::seal() {
    // Comes after the last append, as later bytes would not be covered. The view returned is into
    // bytes_, so the next begin or append can invalidate it.
    sctp_fill_checksum(bytes_);
    return bytes_;
}

}  // namespace zel::rtc::detail
