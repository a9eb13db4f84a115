#pragma once
// RTCP: the compound packets this endpoint reads and writes (sender and
// receiver reports, SDES CNAME, BYE, generic NACK, PLI, FIR), the bounded
// history that answers NACKs, and the receive statistics behind a report.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel/rtc/ice_agent.hpp"

namespace zel::rtc::rtcp {

struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0;         // of 256
    std::int32_t cumulative_lost = 0;       // 24-bit signed
    std::uint32_t highest_sequence = 0;     // extended
    std::uint32_t jitter = 0;               // in RTP clock units
    std::uint32_t last_sr = 0;              // middle 32 bits of the NTP time of the last SR
    std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
    friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::vector<ReportBlock> reports;
    friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct Sdes {
    std::vector<std::pair<std::uint32_t, std::string>> cnames;
    friend bool operator==(const Sdes&, const Sdes&) = default;
};

struct Bye {
    std::vector<std::uint32_t> ssrcs;
    friend bool operator==(const Bye&, const Bye&) = default;
};

struct Nack {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::vector<std::uint16_t> lost;
    friend bool operator==(const Nack&, const Nack&) = default;
};

struct Pli {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    friend bool operator==(const Pli&, const Pli&) = default;
};

struct Fir {
    std::uint32_t sender_ssrc = 0;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;  // SSRC, command sequence
    friend bool operator==(const Fir&, const Fir&) = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir>;

// The packets of one compound RTCP packet (after SRTCP). nullopt when the
// compound is malformed; packet types we do not use are skipped.
[[nodiscard]] std::optional<std::vector<Packet>> parse(std::span<const std::uint8_t> compound);

void write(std::vector<std::uint8_t>& out, const SenderReport& sr);
void write(std::vector<std::uint8_t>& out, const ReceiverReport& rr);
void write(std::vector<std::uint8_t>& out, const Sdes& sdes);
void write(std::vector<std::uint8_t>& out, const Bye& bye);
void write(std::vector<std::uint8_t>& out, const Nack& nack);
void write(std::vector<std::uint8_t>& out, const Pli& pli);
void write(std::vector<std::uint8_t>& out, const Fir& fir);

// A 64-bit NTP-format time of an instant. Only differences of these matter
// here (round-trip times): the steady clock stands in for wall time, since
// there is no audio to keep in step with.
std::uint64_t to_ntp(Instant at);
inline std::uint32_t ntp_middle(std::uint64_t ntp) {
    return static_cast<std::uint32_t>(ntp >> 16);
}

// Round-trip time from a report block about our stream: now (as NTP middle
// 32 bits) minus the echoed SR time minus the peer's delay. nullopt when the
// peer has not seen an SR yet.
[[nodiscard]] std::optional<Duration> round_trip(const ReportBlock& block,
                                                 std::uint32_t now_ntp_middle);

// The last packets sent, by sequence number, to answer NACKs.
class SendHistory {
  public:
    explicit SendHistory(std::size_t capacity = 1024) : slots_(capacity) {}
    void put(std::uint16_t sequence, std::span<const std::uint8_t> packet);
    // The packet, if it is still held.
    const std::vector<std::uint8_t>* find(std::uint16_t sequence) const;

  private:
    struct Slot {
        bool used = false;
        std::uint16_t sequence = 0;
        std::vector<std::uint8_t> packet;
    };
    std::vector<Slot> slots_;
};

// What a receiver counts of one incoming stream (loss and interarrival
// jitter as RTP reports them).
class ReceiveStatistics {
  public:
    explicit ReceiveStatistics(std::uint32_t clock_rate = 90000) : clock_rate_(clock_rate) {}
    void on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp, Instant arrival);
    void on_sender_report(const SenderReport& sr, Instant arrival);
    // The block for our next report, and the interval counters reset.
    ReportBlock report(std::uint32_t ssrc, Instant now);
    bool active() const { return started_; }
    std::uint64_t received() const { return received_; }

  private:
    std::uint32_t clock_rate_;
    bool started_ = false;
    std::uint16_t base_ = 0;
    std::uint32_t cycles_ = 0;
    std::uint16_t max_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t expected_prior_ = 0;
    std::uint64_t received_prior_ = 0;
    double jitter_ = 0;
    std::optional<std::int64_t> last_transit_;
    Instant origin_{};
    std::uint32_t last_sr_ = 0;
    std::optional<Instant> last_sr_at_;
};

}  // namespace zel::rtc::rtcp
