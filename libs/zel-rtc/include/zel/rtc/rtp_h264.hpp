#pragma once
// H.264 over RTP in packetization mode 1: a NAL unit that fits goes alone,
// a larger one in FU-A fragments; the marker ends an access unit. The
// depacketiser puts reordered packets back in order, tracks what is missing
// for NACK, and gives whole access units in Annex B form.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zel/rtc/ice_agent.hpp"
#include "zel/rtc/rtp.hpp"

namespace zel::rtc {

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

struct H264PacketizerConfig {
    std::uint32_t ssrc = 0;
    std::uint16_t first_sequence = 0;
    std::uint32_t timestamp_offset = 0;
    std::uint8_t payload_type = 96;
    // RTP header and payload; SRTP adds its tag on top. 1200 - 16 leaves
    // room for the GCM tag within an MTU of 1200.
    std::size_t max_packet = 1184;
};

class H264Packetizer {
  public:
    explicit H264Packetizer(H264PacketizerConfig config)
        : config_(config), next_(config.first_sequence) {}

    // Appends the RTP packets of one access unit to `out`; the timestamp is
    // the 90 kHz pts plus the random offset. Nothing for an empty unit.
    void packetize(std::span<const std::uint8_t> access_unit, std::uint64_t pts_90khz,
                   std::vector<std::vector<std::uint8_t>>& out);

    std::uint32_t ssrc() const { return config_.ssrc; }
    std::uint16_t next_sequence() const { return next_; }
    std::uint32_t rtp_timestamp(std::uint64_t pts_90khz) const {
        return static_cast<std::uint32_t>(pts_90khz + config_.timestamp_offset);
    }

  private:
    H264PacketizerConfig config_;
    std::uint16_t next_;
};

struct H264Unit {
    std::vector<std::uint8_t> data;  // Annex B, 4-byte start codes
    std::uint32_t rtp_timestamp = 0;
    bool keyframe = false;  // holds an IDR slice
};

struct H264DepacketizerConfig {
    std::size_t max_access_unit = 4194304;
    std::size_t max_packets = 4096;                      // buffered, before giving up
    Duration give_up = std::chrono::milliseconds(1000);  // on a missing packet
    Duration nack_interval = std::chrono::milliseconds(100);
    unsigned max_nacks = 8;  // per missing packet
};

class H264Depacketizer {
  public:
    explicit H264Depacketizer(H264DepacketizerConfig config = {}) : config_(config) {}

    // One RTP packet of the stream (already authenticated).
    void push(const RtpHeader& header, std::span<const std::uint8_t> payload, Instant now);
    // The next complete access unit, in order.
    [[nodiscard]] std::optional<H264Unit> pop();
    // Missing sequence numbers to ask for now.
    std::vector<std::uint16_t> nack_due(Instant now);
    // Gives up on packets missing for too long; then waits for a keyframe.
    void handle_timeout(Instant now);
    // True once after the stream was broken: the sender should send a keyframe.
    [[nodiscard]] bool take_keyframe_request(Instant now);

    std::uint64_t units_dropped() const { return units_dropped_; }
    std::size_t buffered() const { return buffer_.size(); }

  private:
    struct Packet {
        std::uint32_t timestamp;
        bool marker;
        std::vector<std::uint8_t> payload;
        Instant arrival;
    };
    struct Missing {
        Instant since;
        std::optional<Instant> last_nack;
        unsigned nacks = 0;
    };
    void assemble(Instant now);
    bool starts_keyframe(std::uint64_t seq) const;
    void emit(std::uint64_t first, std::uint64_t last);
    void broken();
    void track_missing(Instant now);

    H264DepacketizerConfig config_;
    SequenceUnwrapper unwrapper_;
    std::map<std::uint64_t, Packet> buffer_;
    std::map<std::uint64_t, Missing> missing_;
    std::optional<std::uint64_t> next_;   // first packet of the next unit
    std::optional<std::uint64_t> floor_;  // everything below is done with
    std::uint64_t tracked_to_ = 0;        // gaps looked for up to here
    std::optional<Instant> last_request_;
    bool resync_ = true;  // waiting for a keyframe
    bool keyframe_request_ = false;
    std::uint64_t units_dropped_ = 0;
    std::vector<H264Unit> ready_;
    std::size_t ready_at_ = 0;
};

}  // namespace zel::rtc
