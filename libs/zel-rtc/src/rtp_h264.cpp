/*
 * Carries H.264 over RTP in both directions. H264Packetizer splits an Annex B access unit into NAL
 * units and sends each whole or as FU-A fragments. H264Depacketizer buffers packets by unwrapped
 * sequence number, and push() runs assemble(), which hands complete units to emit(), and then
 * track_missing(), which notes the gaps for nack_due(). After a loss that cannot be repaired it
 * sets resync_, asks for a keyframe and drops data until one starts. The caller drives the clock
 * through handle_timeout() and collects results with pop() and take_keyframe_request().
 */
#include "zel/rtc/rtp_h264.hpp"

#include <algorithm>
#include <cstring>

#include "zel/base/byte_order.hpp"
#include "zel/rtc/srtp.hpp"

namespace zel::rtc {

namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kIdr = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

// The returned spans point into the input, which must outlive them. Bytes before the first start
// code are ignored and empty units are left out. For 00 00 00 01 67 42 00 00 01 68 the result is
// 67 42 and 68.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> s) {
    std::vector<std::span<const std::uint8_t>> nals;
    std::size_t n = s.size();
    // Offsets just after each 00 00 01.
    std::size_t i = 0;
    std::optional<std::size_t> start;
    while (i + 3 <= n) {
        // The next 01 at i + 2 or later: a start code can end nowhere before.
        const void* one = std::memchr(s.data() + i + 2, 1, n - i - 2);
        if (!one)
            break;
        std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - s.data());
        i = j - 2;
        if (s[i] == 0 && s[i + 1] == 0) {
            if (start) {
                std::size_t end = i;
                while (end > *start && s[end - 1] == 0) {
                    --end;  // a 4-byte start code or trailing zeros
                }
                if (end > *start) {
                    nals.push_back(s.subspan(*start, end - *start));
                }
            }
            i += 3;
            start = i;
        } else {
            // This 01 has no two zeros before it, so the search goes on just behind it.
            ++i;
        }
    }
    if (start && *start < n) {
        std::size_t end = n;
        while (end > *start && s[end - 1] == 0) {
            --end;
        }
        if (end > *start) {
            nals.push_back(s.subspan(*start, end - *start));
        }
    }
    return nals;
}

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint64_t pts_90khz,
                               std::vector<std::vector<std::uint8_t>>& out) {
    auto nals = split_annex_b(access_unit);
    std::uint32_t ts = rtp_timestamp(pts_90khz);
    // max_packet covers the RTP header but not the SRTP trailer reserved below. It has to exceed
    // 14: 12 header bytes, two FU-A bytes and at least one byte of data, or the fragment loop
    // could not advance.
    std::size_t max_payload = config_.max_packet - 12;
    for (std::size_t k = 0; k < nals.size(); ++k) {
        auto nal = nals[k];
        bool last_nal = k + 1 == nals.size();
        if (nal.size() <= max_payload) {
            auto& p = out.emplace_back();
            p.reserve(12 + nal.size() + kSrtpMaxTrailer);  // protect grows it in place
            // All packets of the access unit share one timestamp, and only the last packet of the
            // last NAL unit carries the marker, which assemble() takes as the end of the unit.
            write_rtp_header(p, last_nal, config_.payload_type, next_++, ts, config_.ssrc);
            p.insert(p.end(), nal.begin(), nal.end());
            continue;
        }
        // The NAL header byte is not sent as such: its top three bits go into the indicator and
        // its type into the FU header, and emit() joins them again.
        std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
        std::uint8_t type = nal[0] & 0x1F;
        auto rest = nal.subspan(1);
        // With max_packet 1200 a chunk is 1186 bytes, so a 3000-byte NAL unit has 2999 bytes after
        // its header and goes out as 1186, 1186 and 627. A unit that gets here always needs at
        // least two fragments.
        std::size_t chunk = max_payload - 2;
        for (std::size_t at = 0; at < rest.size(); at += chunk) {
            std::size_t len = std::min(chunk, rest.size() - at);
            bool first = at == 0;
            bool end = at + len == rest.size();
            auto& p = out.emplace_back();
            p.reserve(12 + 2 + len + kSrtpMaxTrailer);
            write_rtp_header(p, last_nal && end, config_.payload_type, next_++, ts, config_.ssrc);
            p.push_back(indicator);
            p.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
            p.insert(p.end(), rest.begin() + static_cast<std::ptrdiff_t>(at),
                     rest.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
    }
}

void H264Depacketizer::push(const RtpHeader& header, std::span<const std::uint8_t> payload,
                            Instant now) {
    // starts_keyframe() and emit() read the first payload byte unchecked, so empty payloads must
    // not enter the buffer.
    if (payload.empty()) {
        return;
    }
    std::uint64_t seq = unwrapper_.unwrap(header.sequence);
    // floor_ is the lowest number still of use; anything below was already emitted or given up.
    if ((floor_ && seq < *floor_) || buffer_.contains(seq)) {
        return;  // late or repeated
    }
    if (buffer_.size() >= config_.max_packets) {
        broken();
    }
    buffer_.emplace(seq, Packet{header.timestamp, header.marker,
                                std::vector<std::uint8_t>(payload.begin(), payload.end()), now});
    missing_.erase(seq);
    // Assembling comes first so that packets already consumed are not looked at when gaps are
    // recorded.
    assemble(now);
    track_missing(now);
}

// Tells whether decoding can begin at this buffered packet. In a STAP-A the first inner NAL header
// is at offset 3, after the aggregate's header byte and a two-byte size; in an FU-A only the
// fragment with the start bit counts.
bool H264Depacketizer::starts_keyframe(std::uint64_t seq) const {
    const auto& p = buffer_.at(seq).payload;
    std::uint8_t type = p[0] & 0x1F;
    if (type == kSps || (type == kStapA && p.size() > 3 && (p[3] & 0x1F) == kSps)) {
        return true;
    }
    bool idr = type == kIdr ||
               (type == kFuA && p.size() > 1 && (p[1] & 0x80) != 0 && (p[1] & 0x1F) == kIdr);
    if (!idr) {
        return false;
    }
    // An IDR slice without parameter sets before it starts a unit only
    // right after the end of the previous one.
    if (floor_ && *floor_ == seq) {
        return true;
    }
    auto prev = buffer_.find(seq - 1);
    return prev != buffer_.end() &&
           (prev->second.marker || prev->second.timestamp != buffer_.at(seq).timestamp);
}

void H264Depacketizer::assemble(Instant) {
    for (;;) {
        // While resync_ is set, everything before the first keyframe start is discarded, its gaps
        // included, so that no NACKs go out for data that would be thrown away.
        if (resync_) {
            auto it = std::find_if(buffer_.begin(), buffer_.end(),
                                   [&](const auto& e) { return starts_keyframe(e.first); });
            if (it == buffer_.end()) {
                return;
            }
            std::uint64_t start = it->first;
            buffer_.erase(buffer_.begin(), it);
            missing_.erase(missing_.begin(), missing_.lower_bound(start));
            next_ = start;
            floor_ = start;
            resync_ = false;
        }
        // next_ holds a value here: where it is reset, resync_ is set as well, and the block above
        // fills it before clearing resync_.
        std::uint64_t first = *next_;
        auto it = buffer_.find(first);
        if (it == buffer_.end()) {
            return;
        }
        std::uint32_t ts = it->second.timestamp;
        std::uint64_t s = first;
        for (;;) {
            it = buffer_.find(s);
            if (it == buffer_.end()) {
                return;  // wait for the gap to fill
            }
            if (it->second.timestamp != ts) {
                // The packet with the new timestamp stays buffered and opens the next unit.
                emit(first, s - 1);  // a unit that ended without a marker
                break;
            }
            if (it->second.marker) {
                emit(first, s);
                break;
            }
            ++s;
        }
    }
}

// Turns the packets first to last, all present in the buffer, into one Annex B unit. They are
// removed whether or not that works; on failure the partial data is dropped and a resync begins.
void H264Depacketizer::emit(std::uint64_t first, std::uint64_t last) {
    H264Unit unit;
    unit.rtp_timestamp = buffer_.at(first).timestamp;
    bool ok = true;
    bool in_fu = false;
    auto append = [&](std::span<const std::uint8_t> bytes) {
        // Once the limit is hit ok turns false, which ends the loops and discards the unit.
        if (unit.data.size() + bytes.size() > config_.max_access_unit) {
            ok = false;
            return;
        }
        unit.data.insert(unit.data.end(), bytes.begin(), bytes.end());
    };
    auto nal_start = [&](std::uint8_t header) {
        append(kStartCode);
        append(std::span<const std::uint8_t>(&header, 1));
        if ((header & 0x1F) == kIdr) {
            unit.keyframe = true;
        }
    };
    for (std::uint64_t s = first; s <= last && ok; ++s) {
        std::span<const std::uint8_t> p = buffer_.at(s).payload;
        std::uint8_t type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            if (in_fu) {
                ok = false;
                break;
            }
            nal_start(p[0]);
            append(p.subspan(1));
        } else if (type == kStapA) {
            std::size_t i = 1;
            while (ok && i < p.size()) {
                if (i + 2 > p.size()) {
                    ok = false;
                    break;
                }
                std::size_t n = base::load_be16(p, i);
                i += 2;
                // An aggregate inside an open fragment means that the fragment's end never came.
                if (n == 0 || i + n > p.size() || in_fu) {
                    ok = false;
                    break;
                }
                nal_start(p[i]);
                append(p.subspan(i + 1, n - 1));
                i += n;
            }
        } else if (type == kFuA) {
            if (p.size() < 3) {
                ok = false;
                break;
            }
            bool start = (p[1] & 0x80) != 0;
            bool end = (p[1] & 0x40) != 0;
            // in_fu must be false at a start and true at a middle or end, so equal values are the
            // error case.
            if (start == in_fu) {
                ok = false;  // a start inside a fragment, or a middle without one
                break;
            }
            if (start) {
                nal_start(static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
                in_fu = true;
            }
            append(p.subspan(2));
            if (end) {
                in_fu = false;
            }
        } else {
            ok = false;  // other aggregation modes are not negotiated
        }
    }
    buffer_.erase(buffer_.find(first), buffer_.upper_bound(last));
    next_ = last + 1;
    floor_ = last + 1;
    // A fragment still open at the end of the unit counts as damage. The data can also be empty,
    // as with a STAP-A that is only its header byte.
    if (!ok || in_fu || unit.data.empty()) {
        ++units_dropped_;
        resync_ = true;
        keyframe_request_ = true;
        return;
    }
    ready_.push_back(std::move(unit));
}

// Gives up on everything buffered and moves floor_ past it, so stragglers from that range are
// ignored. Counted as one dropped unit, however many were in the buffer.
void H264Depacketizer::broken() {
    if (!buffer_.empty()) {
        floor_ = buffer_.rbegin()->first + 1;
    }
    buffer_.clear();
    missing_.clear();
    next_.reset();
    resync_ = true;
    keyframe_request_ = true;
    ++units_dropped_;
}

void H264Depacketizer::track_missing(Instant now) {
    if (buffer_.empty()) {
        return;
    }
    // While waiting for a keyframe there is no expected number, so gaps count from the oldest
    // packet held.
    std::uint64_t lo = resync_ || !next_ ? buffer_.begin()->first : *next_;
    std::uint64_t hi = buffer_.rbegin()->first;
    // A jump this wide would flood missing_ with entries, so the stream is restarted instead.
    if (hi - lo > config_.max_packets) {
        broken();
        return;
    }
    missing_.erase(missing_.begin(), missing_.lower_bound(lo));
    // tracked_to_ keeps a number from being examined twice; otherwise a gap already given up would
    // come back with a fresh NACK budget. If 101 is expected and 103 arrives, 101 and 102 are
    // added.
    for (std::uint64_t s = std::max(lo, tracked_to_ + 1); s < hi; ++s) {
        if (!buffer_.contains(s)) {
            missing_.emplace(s, Missing{now, std::nullopt, 0});
        }
    }
    tracked_to_ = std::max(tracked_to_, hi);
}

// Each returned number is counted as requested at `now`, so the caller should send what it gets.
// An entry that has used up max_nacks stays listed until it arrives, is passed over or times out.
std::vector<std::uint16_t> H264Depacketizer::nack_due(Instant now) {
    std::vector<std::uint16_t> due;
    for (auto& [seq, m] : missing_) {
        if (m.nacks >= config_.max_nacks) {
            continue;
        }
        if (m.last_nack && now - *m.last_nack < config_.nack_interval) {
            continue;
        }
        m.last_nack = now;
        ++m.nacks;
        due.push_back(static_cast<std::uint16_t>(seq));
    }
    return due;
}

void H264Depacketizer::handle_timeout(Instant now) {
    // Only the lowest gap is checked, since it is the one that blocks assembly.
    if (!resync_ && next_ && !missing_.empty()) {
        auto first = missing_.begin();
        if (now - first->second.since >= config_.give_up) {
            std::uint64_t gap = first->first;
            // Packets before the gap belong to the unit that can no longer be completed; those
            // after it stay, because a keyframe may already be among them.
            buffer_.erase(buffer_.begin(), buffer_.lower_bound(gap));
            missing_.erase(missing_.begin(), missing_.upper_bound(gap));
            floor_ = gap + 1;
            next_.reset();
            resync_ = true;
            keyframe_request_ = true;
            ++units_dropped_;
            assemble(now);
        }
    }
    // Also reached right after the block above if assemble() found no keyframe. Old packets and
    // gaps are then cleared out so that waiting does not fill the buffer.
    if (resync_) {
        bool dropped = false;
        for (auto it = buffer_.begin(); it != buffer_.end();) {
            if (now - it->second.arrival >= config_.give_up) {
                floor_ = std::max(floor_.value_or(0), it->first + 1);
                it = buffer_.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
        for (auto it = missing_.begin(); it != missing_.end();) {
            it = now - it->second.since >= config_.give_up ? missing_.erase(it) : std::next(it);
        }
        // Still no keyframe while packets keep coming: ask again.
        bool again = !buffer_.empty() && last_request_ && now - *last_request_ >= config_.give_up;
        if (dropped || again) {
            keyframe_request_ = true;
        }
    }
}

// Reports a pending request once and notes the time, from which handle_timeout() decides when to
// ask again.
bool H264Depacketizer::take_keyframe_request(Instant now) {
    if (!keyframe_request_) {
        return false;
    }
    keyframe_request_ = false;
    last_request_ = now;
    return true;
}

std::optional<H264Unit> H264Depacketizer::pop() {
    // Units are moved out by index and the vector is cleared only when drained, so callers should
    // pop until nullopt.
    if (ready_at_ >= ready_.size()) {
        ready_.clear();
        ready_at_ = 0;
        return std::nullopt;
    }
    return std::move(ready_[ready_at_++]);
}

}  // namespace zel::rtc
