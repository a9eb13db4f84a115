/*
 * Parses and builds RTCP compound packets and keeps the counters behind their report blocks.
 * parse() walks a datagram packet by packet into a list of typed structs and gives up on the whole
 * datagram at the first malformed one. The write() overloads append one packet to the caller's
 * buffer, framed by begin() and finish(), so successive calls build a compound. ReceiveStatistics
 * turns arriving RTP packets and sender reports into a ReportBlock, and round_trip() works out a
 * delay from such a block. SendHistory keeps recently sent packets so that they can be found again
 * by sequence number.
 */
#include "zel/rtc/rtcp.hpp"

#include <algorithm>
#include <cmath>

#include "zel/base/byte_order.hpp"
namespace zel::rtc::rtcp {

namespace {

// Packet types as they stand in the second header byte. A type without a constant here is stepped
// over by parse(), not rejected.
constexpr std::uint8_t kSr = 200;
constexpr std::uint8_t kRr = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;

// Header with a placeholder length, filled by finish().
std::size_t begin(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type) {
    // An offset is returned, not a pointer, because later appends can reallocate the buffer.
    std::size_t at = out.size();
    // 0x80 is version 2 with the padding bit clear. The count has only five bits, which is why the
    // writers cap their lists at 31.
    out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
    out.push_back(type);
    base::append_be16(out, 0);
    return at;
}
// Pads the packet that began at `at` to a whole word and fills in its length. Sizes are measured
// from `at`, so whatever the buffer held before has no effect.
void finish(std::vector<std::uint8_t>& out, std::size_t at) {
    while ((out.size() - at) % 4 != 0) {
        out.push_back(0);
    }
    // The length field counts 32-bit words minus one: a sender report with one block takes 28 + 24
    // = 52 bytes and stores 12.
    auto words = static_cast<std::uint16_t>((out.size() - at) / 4 - 1);
    base::store_be16(out, at + 2, words);
}

// Reads 24 bytes from `at` without a bounds check of its own; read_blocks() checks the range
// first.
ReportBlock read_block(std::span<const std::uint8_t> p, std::size_t at) {
    ReportBlock b;
    b.ssrc = base::load_be32(p, at);
    b.fraction_lost = p[at + 4];
    std::uint32_t lost = base::load_be24(p, at + 5);
    // The loss count is a signed 24-bit number, so bit 23 is copied into the top byte: 0xFFFFFE
    // becomes 0xFFFFFFFE, which is -2.
    b.cumulative_lost = (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost | 0xFF000000)
                                               : static_cast<std::int32_t>(lost);
    b.highest_sequence = base::load_be32(p, at + 8);
    b.jitter = base::load_be32(p, at + 12);
    b.last_sr = base::load_be32(p, at + 16);
    b.delay_since_last_sr = base::load_be32(p, at + 20);
    return b;
}

void write_block(std::vector<std::uint8_t>& out, const ReportBlock& b) {
    base::append_be32(out, b.ssrc);
    out.push_back(b.fraction_lost);
    // Saturates to the signed 24-bit range before masking, so a huge loss stays at the limit
    // instead of changing sign. A value of -2 goes out as 0xFFFFFE, which read_block() extends
    // back.
    auto lost =
        static_cast<std::uint32_t>(std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF)) & 0xFFFFFF;
    base::append_be24(out, lost);
    base::append_be32(out, b.highest_sequence);
    base::append_be32(out, b.jitter);
    base::append_be32(out, b.last_sr);
    base::append_be32(out, b.delay_since_last_sr);
}

// Reads the report blocks of an SR or RR body; false when they do not fit.
bool read_blocks(std::span<const std::uint8_t> body, std::size_t at, std::size_t count,
                 std::vector<ReportBlock>& out) {
    // The count comes from a five-bit field, so the product is at most 744 and cannot overflow.
    // Bytes after the last block are ignored.
    if (at + 24 * count > body.size()) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(read_block(body, at + 24 * i));
    }
    return true;
}

// Walks `count` chunks, each an SSRC followed by type, length and text items up to a zero type.
// Only CNAME items (type 1) are kept. On false, sdes may be partly filled, and parse() then
// discards it.
bool read_sdes(std::span<const std::uint8_t> body, std::size_t count, Sdes& sdes) {
    std::size_t at = 4;
    for (std::size_t c = 0; c < count; ++c) {
        if (at + 4 > body.size()) {
            return false;
        }
        std::uint32_t ssrc = base::load_be32(body, at);
        at += 4;
        for (;;) {
            // A chunk has to bring its own zero terminator; running off the end of the body is an
            // error, not an implied end.
            if (at >= body.size()) {
                return false;
            }
            std::uint8_t type = body[at];
            if (type == 0) {
                // At least one zero byte is consumed even when the items end on a word boundary: a
                // terminator at offset 12 or at 14 both lead to 16. Offsets count from the packet
                // header, which keeps the chunks aligned.
                at = (at + 4) & ~std::size_t{3};  // end of chunk, to the word
                break;
            }
            if (at + 2 > body.size()) {
                return false;
            }
            std::size_t len = body[at + 1];
            if (at + 2 + len > body.size()) {
                return false;
            }
            if (type == 1) {
                sdes.cnames.emplace_back(
                    ssrc, std::string(reinterpret_cast<const char*>(body.data() + at + 2), len));
            }
            at += 2 + len;
        }
    }
    return true;
}

}  // namespace

// Returns the packets in wire order, or nullopt if the datagram is shorter than one header or any
// packet in it is malformed. Unknown types and feedback formats leave no entry, so a valid
// datagram can give an empty list.
std::optional<std::vector<Packet>> parse(std::span<const std::uint8_t> p) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    if (p.size() < 4) {
        return std::nullopt;
    }
    while (at < p.size()) {
        if (at + 4 > p.size() || (p[at] >> 6) != 2) {
            return std::nullopt;
        }
        // Reverses finish(): a stored 12 means 52 bytes. The added one makes the length at least
        // 4, so the loop moves forward on every pass.
        std::size_t length = (static_cast<std::size_t>(base::load_be16(p, at + 2)) + 1) * 4;
        if (at + length > p.size()) {
            return std::nullopt;
        }
        auto body = p.subspan(at, length);
        // Number of blocks, chunks or SSRCs in most types, but the message format in the two
        // feedback types.
        std::size_t count = p[at] & 0x1F;
        if ((p[at] & 0x20) != 0) {
            // Padding only on the last packet of the compound.
            std::size_t pad = body.back();
            // The last byte counts the padding including itself, so zero is invalid, and the
            // padding may not reach into the four header bytes.
            if (at + length != p.size() || pad == 0 || pad > length - 4) {
                return std::nullopt;
            }
            // Only the body shrinks, so the size checks below do not see padding as content;
            // `length` stays whole for the step to the next packet.
            body = body.first(length - pad);
        }
        std::uint8_t type = p[at + 1];
        switch (type) {
            case kSr: {
                // Header and SSRC take 8 bytes and the sender information 20, so the report blocks
                // begin at 28.
                if (body.size() < 28) {
                    return std::nullopt;
                }
                SenderReport sr;
                sr.ssrc = base::load_be32(body, 4);
                sr.ntp = base::load_be64(body, 8);
                sr.rtp_timestamp = base::load_be32(body, 16);
                sr.packet_count = base::load_be32(body, 20);
                sr.octet_count = base::load_be32(body, 24);
                if (!read_blocks(body, 28, count, sr.reports)) {
                    return std::nullopt;
                }
                packets.emplace_back(std::move(sr));
                break;
            }
            case kRr: {
                if (body.size() < 8) {
                    return std::nullopt;
                }
                ReceiverReport rr;
                rr.ssrc = base::load_be32(body, 4);
                if (!read_blocks(body, 8, count, rr.reports)) {
                    return std::nullopt;
                }
                packets.emplace_back(std::move(rr));
                break;
            }
            case kSdes: {
                Sdes sdes;
                if (!read_sdes(body, count, sdes)) {
                    return std::nullopt;
                }
                packets.emplace_back(std::move(sdes));
                break;
            }
            case kBye: {
                // Only the SSRC list is read; a reason text after it is ignored.
                if (4 + 4 * count > body.size()) {
                    return std::nullopt;
                }
                Bye bye;
                for (std::size_t i = 0; i < count; ++i) {
                    bye.ssrcs.push_back(base::load_be32(body, 4 + 4 * i));
                }
                packets.emplace_back(std::move(bye));
                break;
            }
            case kRtpfb:
            case kPsfb: {
                if (body.size() < 12) {
                    return std::nullopt;
                }
                std::uint32_t sender = base::load_be32(body, 4);
                std::uint32_t media = base::load_be32(body, 8);
                auto fci = body.subspan(12);
                // Format 1 of the transport feedback type is the generic NACK: four-byte entries
                // holding a packet id and a bitmask of the 16 packets after it.
                if (type == kRtpfb && count == 1) {
                    if (fci.size() % 4 != 0) {
                        return std::nullopt;
                    }
                    Nack nack{sender, media, {}};
                    for (std::size_t i = 0; i < fci.size(); i += 4) {
                        std::uint16_t pid = base::load_be16(fci, i);
                        std::uint16_t blp = base::load_be16(fci, i + 2);
                        nack.lost.push_back(pid);
                        for (int b = 0; b < 16; ++b) {
                            if ((blp >> b) & 1) {
                                // Bit b stands for pid + b + 1, and the cast wraps it in sequence
                                // space: with pid 65535, bit 0 names packet 0.
                                nack.lost.push_back(static_cast<std::uint16_t>(pid + b + 1));
                            }
                        }
                    }
                    packets.emplace_back(std::move(nack));
                } else if (type == kPsfb && count == 1) {
                    packets.emplace_back(Pli{sender, media});
                } else if (type == kPsfb && count == 4) {
                    // Each entry is an SSRC, a command sequence number and three reserved bytes.
                    // The targets are in the entries, so the media SSRC of the common header is
                    // not kept.
                    if (fci.size() % 8 != 0) {
                        return std::nullopt;
                    }
                    Fir fir{sender, {}};
                    for (std::size_t i = 0; i < fci.size(); i += 8) {
                        fir.entries.emplace_back(base::load_be32(fci, i), fci[i + 4]);
                    }
                    packets.emplace_back(std::move(fir));
                }
                break;  // other feedback (REMB, TWCC, ...) is not ours
            }
            default:
                break;
        }
        at += length;
    }
    return packets;
}

void write(std::vector<std::uint8_t>& out, const SenderReport& sr) {
    // Reports past the 31st are left out without notice; the count in the header and the loop use
    // the same n, so they always agree.
    auto n = std::min<std::size_t>(sr.reports.size(), 31);
    auto at = begin(out, static_cast<std::uint8_t>(n), kSr);
    base::append_be32(out, sr.ssrc);
    base::append_be64(out, sr.ntp);
    base::append_be32(out, sr.rtp_timestamp);
    base::append_be32(out, sr.packet_count);
    base::append_be32(out, sr.octet_count);
    for (std::size_t i = 0; i < n; ++i) {
        write_block(out, sr.reports[i]);
    }
    finish(out, at);
}

void write(std::vector<std::uint8_t>& out, const ReceiverReport& rr) {
    auto n = std::min<std::size_t>(rr.reports.size(), 31);
    auto at = begin(out, static_cast<std::uint8_t>(n), kRr);
    base::append_be32(out, rr.ssrc);
    for (std::size_t i = 0; i < n; ++i) {
        write_block(out, rr.reports[i]);
    }
    finish(out, at);
}

void write(std::vector<std::uint8_t>& out, const Sdes& sdes) {
    auto n = std::min<std::size_t>(sdes.cnames.size(), 31);
    auto at = begin(out, static_cast<std::uint8_t>(n), kSdes);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [ssrc, cname] = sdes.cnames[i];
        // Each chunk is padded on its own, so its start is remembered here; finish() only pads the
        // packet as a whole.
        std::size_t chunk = out.size();
        base::append_be32(out, ssrc);
        // The item length is a single byte, so longer names are cut to 255 bytes.
        auto len = std::min<std::size_t>(cname.size(), 255);
        out.push_back(1);
        out.push_back(static_cast<std::uint8_t>(len));
        out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
        out.push_back(0);  // end of items, then zeros to the word
        while ((out.size() - chunk) % 4 != 0) {
            out.push_back(0);
        }
    }
    finish(out, at);
}

void write(std::vector<std::uint8_t>& out, const Bye& bye) {
    auto n = std::min<std::size_t>(bye.ssrcs.size(), 31);
    auto at = begin(out, static_cast<std::uint8_t>(n), kBye);
    for (std::size_t i = 0; i < n; ++i) {
        base::append_be32(out, bye.ssrcs[i]);
    }
    finish(out, at);
}

// Packs the lost numbers into as few id and bitmask pairs as the greedy walk below finds. The list
// may come unsorted and with duplicates; it is copied so that the caller's order stays as it was.
void write(std::vector<std::uint8_t>& out, const Nack& nack) {
    auto lost = nack.lost;
    // Ascending in sequence space, starting after the largest jump.
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    if (lost.size() > 1) {
        std::size_t start = 0;
        // Sequence numbers form a circle, so the first candidate is the jump from the largest
        // number over the wrap to the smallest.
        int widest = static_cast<int>(lost.front()) + 65536 - static_cast<int>(lost.back());
        for (std::size_t i = 1; i < lost.size(); ++i) {
            int gap = lost[i] - lost[i - 1];
            if (gap > widest) {
                widest = gap;
                start = i;
            }
        }
        // Puts the run that crosses the wrap back together: 0, 3, 65534, 65535 has its widest jump
        // before 65534 and becomes 65534, 65535, 0, 3.
        std::rotate(lost.begin(), lost.begin() + static_cast<std::ptrdiff_t>(start), lost.end());
    }
    auto at = begin(out, 1, kRtpfb);
    base::append_be32(out, nack.sender_ssrc);
    base::append_be32(out, nack.media_ssrc);
    std::size_t i = 0;
    while (i < lost.size()) {
        std::uint16_t pid = lost[i++];
        std::uint16_t blp = 0;
        while (i < lost.size()) {
            // The distance is taken modulo 65536, so one entry can span the wrap. With pid 65534,
            // the numbers 65535, 0 and 3 are 1, 2 and 5 away and give the mask 0x13.
            auto d = static_cast<std::uint16_t>(lost[i] - pid);
            // The mask reaches 16 packets past pid; a number further off opens the next entry.
            if (d < 1 || d > 16) {
                break;
            }
            blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
            ++i;
        }
        base::append_be16(out, pid);
        base::append_be16(out, blp);
    }
    finish(out, at);
}

void write(std::vector<std::uint8_t>& out, const Pli& pli) {
    auto at = begin(out, 1, kPsfb);
    base::append_be32(out, pli.sender_ssrc);
    base::append_be32(out, pli.media_ssrc);
    finish(out, at);
}

void write(std::vector<std::uint8_t>& out, const Fir& fir) {
    auto at = begin(out, 4, kPsfb);
    base::append_be32(out, fir.sender_ssrc);
    // The media SSRC is zero because the entries name their own targets.
    base::append_be32(out, 0);
    for (const auto& [ssrc, seq] : fir.entries) {
        base::append_be32(out, ssrc);
        out.push_back(seq);
        out.push_back(0);
        out.push_back(0);
        out.push_back(0);
    }
    finish(out, at);
}

// Converts to 32.32 fixed point, seconds above and fraction below: 1.5 s gives 1 and 0x80000000.
// Seconds count from the epoch of the Instant clock, with no offset added, and times before it
// become zero.
std::uint64_t to_ntp(Instant at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (ns < 0) {
        ns = 0;
    }
    auto u = static_cast<std::uint64_t>(ns);
    std::uint64_t seconds = u / 1000000000u;
    // The remainder is below 10^9, so shifted by 32 it stays under 2^63 and fits the 64-bit value.
    std::uint64_t frac = ((u % 1000000000u) << 32) / 1000000000u;
    return (seconds << 32) | frac;
}

// All three times are in units of 1/65536 s, the middle 32 bits of an NTP time, and now_ntp_middle
// must come from the same clock as the sender reports. A last_sr of zero means that the peer has
// not seen a report yet.
std::optional<Duration> round_trip(const ReportBlock& block, std::uint32_t now_ntp_middle) {
    if (block.last_sr == 0) {
        return std::nullopt;
    }
    // Unsigned arithmetic survives a wrap of the clock. Now 0x50000, report 0x20000 and delay
    // 0x28000 leave 0x8000, half a second. A negative result shows up as a value in the upper half
    // and is refused below.
    std::uint32_t rtt = now_ntp_middle - block.last_sr - block.delay_since_last_sr;
    if (rtt > 0x7FFFFFFF) {
        return std::nullopt;  // clocks out of step or a forged block
    }
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(rtt) / 65536.0));
}

// A ring indexed by sequence number: a new packet overwrites whatever shared its slot. The packet
// is copied, so the caller's buffer may be reused.
void SendHistory::put(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
    if (slots_.empty()) {
        return;
    }
    auto& s = slots_[sequence % slots_.size()];
    s.used = true;
    s.sequence = sequence;
    s.packet.assign(packet.begin(), packet.end());
}

const std::vector<std::uint8_t>* SendHistory::find(std::uint16_t sequence) const {
    if (slots_.empty()) {
        return nullptr;
    }
    const auto& s = slots_[sequence % slots_.size()];
    // The slot may by now hold another packet with the same remainder, hence the comparison of the
    // full number. The pointer refers to the slot itself, so a later put() into it changes what
    // the caller sees.
    return s.used && s.sequence == sequence ? &s.packet : nullptr;
}

void ReceiveStatistics::on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp,
                                  Instant arrival) {
    if (!started_) {
        started_ = true;
        base_ = sequence;
        max_ = sequence;
        origin_ = arrival;
    } else {
        // Forward distance modulo 65536; less than half the circle counts as newer. After 65534,
        // packet 1 is 3 ahead and, being numerically smaller, adds a cycle. A late 65530 is then
        // 65529 ahead and leaves max_ alone.
        auto delta = static_cast<std::uint16_t>(sequence - max_);
        if (delta != 0 && delta < 0x8000) {
            if (sequence < max_) {
                ++cycles_;
            }
            max_ = sequence;
        }
    }
    // Late and repeated packets count too, so the loss worked out in report() can be negative.
    ++received_;
    // Interarrival jitter, in RTP clock units.
    auto arrival_units = static_cast<std::int64_t>(
        std::chrono::duration<double>(arrival - origin_).count() * clock_rate_);
    std::int64_t transit = arrival_units - static_cast<std::int64_t>(rtp_timestamp);
    if (last_transit_) {
        auto d = static_cast<double>(std::llabs(transit - *last_transit_));
        // Running average with a gain of 1/16: from zero, a change of 160 units moves it to 10.
        jitter_ += (d - jitter_) / 16.0;
    }
    last_transit_ = transit;
}

// Keeps only the newest report's middle bits and its arrival; report() echoes them so that the
// sender can compute the round trip.
void ReceiveStatistics::on_sender_report(const SenderReport& sr, Instant arrival) {
    last_sr_ = ntp_middle(sr.ntp);
    last_sr_at_ = arrival;
}

// Builds the block and closes the current interval: the totals are stored as the start of the next
// one, so an extra call shortens the span that fraction_lost covers.
ReportBlock ReceiveStatistics::report(std::uint32_t ssrc, Instant now) {
    ReportBlock b;
    b.ssrc = ssrc;
    std::uint64_t extended_max = (static_cast<std::uint64_t>(cycles_) << 16) + max_;
    // With base 65530, one cycle and a highest number of 5, the extended maximum is 65541 and 12
    // packets were expected.
    std::uint64_t expected = extended_max - base_ + 1;
    auto lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);
    b.cumulative_lost =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    b.highest_sequence = static_cast<std::uint32_t>(extended_max);
    std::uint64_t expected_interval = expected - expected_prior_;
    std::uint64_t received_interval = received_ - received_prior_;
    expected_prior_ = expected;
    received_prior_ = received_;
    if (expected_interval > received_interval && expected_interval > 0) {
        b.fraction_lost = static_cast<std::uint8_t>(((expected_interval - received_interval) << 8) /
                                                    expected_interval);
    }
    b.jitter = static_cast<std::uint32_t>(jitter_);
    // Without a sender report both fields keep their ReportBlock defaults.
    if (last_sr_at_) {
        b.last_sr = last_sr_;
        auto delay = std::chrono::duration<double>(now - *last_sr_at_).count();
        // In units of 1/65536 s, as round_trip() expects: 0.25 s gives 16384. A `now` before the
        // arrival counts as no delay.
        b.delay_since_last_sr = static_cast<std::uint32_t>(std::max(0.0, delay) * 65536.0);
    }
    return b;
}

}  // namespace zel::rtc::rtcp
