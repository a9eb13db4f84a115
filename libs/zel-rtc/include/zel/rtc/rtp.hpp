#pragma once
// RTP fixed header reading and writing, and the demultiplexing of one UDP
// flow into STUN, DTLS, RTP and RTCP by the first bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel::rtc {

enum class PacketClass { Stun, Dtls, Rtp, Rtcp, Other };

// By the first byte (0-3 STUN, 20-63 DTLS, 128-191 RTP or RTCP) and, for
// RTP versus RTCP with rtcp-mux, by the payload type 192-223 of RTCP.
PacketClass classify_packet(std::span<const std::uint8_t> data);

struct RtpHeader {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::size_t payload_offset = 0;  // after CSRCs and the extension
    std::size_t payload_size = 0;    // without padding
};

// nullopt for anything that is not a well-formed RTP version 2 packet.
[[nodiscard]] std::optional<RtpHeader> parse_rtp(std::span<const std::uint8_t> packet);

// Appends a 12-byte header without CSRCs or extension.
void write_rtp_header(std::vector<std::uint8_t>& out, bool marker, std::uint8_t payload_type,
                      std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc);

// Extends 16-bit sequence numbers to 64 bits around the highest seen.
class SequenceUnwrapper {
  public:
    std::uint64_t unwrap(std::uint16_t sequence);

  private:
    std::optional<std::uint64_t> last_;
};

}  // namespace zel::rtc
