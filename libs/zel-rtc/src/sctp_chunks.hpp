#pragma once
// SCTP's wire format: the codes, the chunks we read and write, the packet
// being built, and serial-number order on TSNs and SSNs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel/base/byte_order.hpp"

namespace zel::rtc::detail {

// Chunk types.
inline constexpr std::uint8_t kData = 0;
inline constexpr std::uint8_t kInit = 1;
inline constexpr std::uint8_t kInitAck = 2;
inline constexpr std::uint8_t kSack = 3;
inline constexpr std::uint8_t kHeartbeat = 4;
inline constexpr std::uint8_t kHeartbeatAck = 5;
inline constexpr std::uint8_t kAbort = 6;
inline constexpr std::uint8_t kShutdown = 7;
inline constexpr std::uint8_t kShutdownAck = 8;
inline constexpr std::uint8_t kError = 9;
inline constexpr std::uint8_t kCookieEcho = 10;
inline constexpr std::uint8_t kCookieAck = 11;
inline constexpr std::uint8_t kShutdownComplete = 14;
inline constexpr std::uint8_t kReconfig = 130;
inline constexpr std::uint8_t kForwardTsn = 192;

// Parameters.
inline constexpr std::uint16_t kParamStateCookie = 7;
inline constexpr std::uint16_t kParamUnrecognized = 8;
inline constexpr std::uint16_t kParamSupportedExtensions = 0x8008;
inline constexpr std::uint16_t kParamForwardTsnSupported = 0xC000;
inline constexpr std::uint16_t kParamOutgoingReset = 13;
inline constexpr std::uint16_t kParamReconfigResponse = 16;

// Re-configuration results.
inline constexpr std::uint32_t kResultNothingToDo = 0;
inline constexpr std::uint32_t kResultPerformed = 1;
inline constexpr std::uint32_t kResultDenied = 2;
inline constexpr std::uint32_t kResultInProgress = 6;

// DATA flags.
inline constexpr std::uint8_t kEnd = 1;
inline constexpr std::uint8_t kBegin = 2;
inline constexpr std::uint8_t kUnordered = 4;
// ABORT and SHUTDOWN COMPLETE: the tag is the sender's own.
inline constexpr std::uint8_t kTagReflected = 1;

inline constexpr std::size_t kCommonHeader = 12;
inline constexpr std::size_t kDataHeader = 16;
inline constexpr std::size_t kCookieMacAt = 36;
inline constexpr std::size_t kCookieSize = kCookieMacAt + 20;
// What one chunk or message costs in the buffers beyond its bytes, so that a
// flood of tiny messages is bounded like large ones.
inline constexpr std::size_t kItemCost = 64;
// One allocation of n bytes as malloc stores it: a header word, 16-byte
// steps, 32 bytes at least.
constexpr std::size_t heap_block(std::size_t n) {
    return n + sizeof(void*) <= 32 ? 32 : (n + sizeof(void*) + 15) & ~std::size_t{15};
}

constexpr std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}
inline void pad4(std::vector<std::uint8_t>& b) {
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
}

// Serial number arithmetic (RFC 1982) on TSNs and SSNs.
constexpr bool tsn_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}
constexpr bool ssn_before(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

// Chunks that go in the next packet, ahead of data.
using ControlChunks = std::vector<std::vector<std::uint8_t>>;

// One chunk of a received packet.
struct Chunk {
    std::uint8_t type;
    std::uint8_t flags;
    std::span<const std::uint8_t> body;  // after the 4-byte header
    std::span<const std::uint8_t> whole;
};

// Parameters of INIT and INIT ACK as read; the cookie stays in the packet.
struct InitInfo {
    std::uint32_t tag = 0;
    std::uint32_t rwnd = 0;
    std::uint16_t os = 0;
    std::uint16_t mis = 0;
    std::uint32_t tsn = 0;
    bool forward_tsn = false;
    bool reconfig = false;
    std::span<const std::uint8_t> cookie;
    std::vector<std::uint8_t> unrecognized;  // parameters to report
};

[[nodiscard]] std::optional<InitInfo> read_init(std::span<const std::uint8_t> body);

// What our INIT and INIT ACK say of us.
struct InitFields {
    std::uint32_t tag = 0;
    std::uint32_t rwnd = 0;
    std::uint16_t streams = 0;
    std::uint32_t initial_tsn = 0;
};

// An INIT or INIT ACK with our fixed parameters; the caller may add more,
// then finish_chunk.
void write_init(std::vector<std::uint8_t>& c, std::uint8_t type, const InitFields& us);
// Sets the length of the chunk that `c` holds, and pads it.
void finish_chunk(std::vector<std::uint8_t>& c);
[[nodiscard]] std::vector<std::uint8_t> make_chunk(std::uint8_t type, std::uint8_t flags,
                                                   std::span<const std::uint8_t> body);

// What a cookie carries: our side and the peer's INIT, and when it was made.
struct CookieFields {
    std::uint32_t my_tag = 0;
    std::uint32_t my_initial_tsn = 0;
    InitInfo peer;  // without cookie and unrecognized parameters
    std::uint64_t made_ms = 0;
};

// Appends a cookie, signed with `key`.
void append_cookie(std::vector<std::uint8_t>& c, std::span<const std::uint8_t, 32> key,
                   const CookieFields& fields);
// A cookie of ours, its signature checked; none when it is not one.
[[nodiscard]] std::optional<CookieFields> read_cookie(std::span<const std::uint8_t> k,
                                                      std::span<const std::uint8_t, 32> key);

// A DATA chunk's header; none without user data.
struct DataChunk {
    std::uint32_t tsn = 0;
    std::uint16_t stream = 0;
    std::uint16_t ssn = 0;
    std::uint32_t ppid = 0;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> payload;
};
[[nodiscard]] std::optional<DataChunk> read_data(const Chunk& c);
// Appends a DATA chunk, padded, to a packet.
void append_data(std::vector<std::uint8_t>& packet, const DataChunk& d);

// ERROR chunks with one cause each.
[[nodiscard]] std::vector<std::uint8_t> invalid_stream_error(std::uint16_t stream);
[[nodiscard]] std::vector<std::uint8_t> stale_cookie_error(std::uint32_t staleness_us);
[[nodiscard]] std::vector<std::uint8_t> unrecognized_chunk_error(
    std::span<const std::uint8_t> chunk);

// RE-CONFIG chunks with one parameter each.
[[nodiscard]] std::vector<std::uint8_t> outgoing_reset_request(
    std::uint32_t seq, std::uint32_t response_seq, std::uint32_t last_tsn,
    std::span<const std::uint16_t> streams);
[[nodiscard]] std::vector<std::uint8_t> reconfig_response(std::uint32_t seq, std::uint32_t result);

// The packet being built: common header, then chunks up to the MTU. Its
// storage is kept from one packet to the next.
class PacketWriter {
  public:
    PacketWriter(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t mtu)
        : local_port_(local_port), remote_port_(remote_port), mtu_(mtu) {
        bytes_.reserve(mtu);
    }

    // Starts a packet to the peer's `tag`.
    void begin(std::uint32_t tag) {
        bytes_.resize(kCommonHeader);
        base::store_be16(bytes_, 0, local_port_);
        base::store_be16(bytes_, 2, remote_port_);
        base::store_be32(bytes_, 4, tag);
        base::store_be32(bytes_, 8, 0);
    }
    // Bytes left below the MTU.
    [[nodiscard]] std::size_t room() const {
        return mtu_ > bytes_.size() ? mtu_ - bytes_.size() : 0;
    }
    [[nodiscard]] bool empty() const { return bytes_.size() == kCommonHeader; }
    void append(std::span<const std::uint8_t> chunk) {
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    // The packet with its checksum, which is written on output only: nothing
    // reads ours back.
    [[nodiscard]] std::span<const std::uint8_t> seal();

  private:
    std::uint16_t local_port_;
    std::uint16_t remote_port_;
    std::uint32_t mtu_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zel::rtc::detail
