#include "sdp_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zel::rtc::detail {

std::vector<Codec> answer_codecs(const MediaSection& m) {
    std::vector<Codec> out;
    for (const auto& c : m.codecs) {
        if (c.is_h264_mode1() && c.is_h264_constrained_baseline()) {
            out.push_back(c);
        }
    }
    for (const auto& c : m.codecs) {
        if (c.is_h264_mode1() && !c.is_h264_constrained_baseline()) {
            out.push_back(c);
        }
    }
    return out;
}

std::string session_head(const LocalSdp& local, const std::vector<std::string>& bundle) {
    std::string s =
        fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", local.session_id);
    if (!bundle.empty()) {
        s += "a=group:BUNDLE";
        for (const auto& mid : bundle) {
            s += " " + mid;
        }
        s += "\r\n";
    }
    s += "a=msid-semantic: WMS\r\n";
    return s;
}

std::string section_head(const LocalSdp& local, std::string_view kind, std::string_view proto,
                         std::string_view formats, const std::optional<std::string>& mid,
                         std::string_view setup) {
    std::string s = fmt::format("m={} 9 {} {}\r\nc=IN IP4 0.0.0.0\r\n", kind, proto, formats);
    if (kind != "application") {
        s += "a=rtcp:9 IN IP4 0.0.0.0\r\n";
    }
    s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n", local.ice_ufrag,
                     local.ice_pwd);
    s += fmt::format("a=fingerprint:{}\r\na=setup:{}\r\n", local.fingerprint.to_sdp(), setup);
    if (mid) {
        s += fmt::format("a=mid:{}\r\n", *mid);
    }
    return s;
}

std::string candidate_line(const Candidate& candidate) {
    return "a=" + candidate.to_sdp() + "\r\n";
}

std::string ssrc_lines(const LocalSdp& local) {
    return fmt::format("a=ssrc:{} cname:{}\r\na=ssrc:{} msid:{} {}\r\n", local.ssrc, local.cname,
                       local.ssrc, local.stream_id, local.track_id);
}

std::string sctp_lines(std::uint64_t max_message_size) {
    return fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", kSctpPort,
                       std::max<std::uint64_t>(max_message_size, 262144));
}

std::string video_offer_lines(const LocalSdp& local, Direction direction) {
    std::string s = fmt::format("a=extmap:1 {}\r\na={}\r\n", kMidExtension, to_sdp(direction));
    if (direction == Direction::SendOnly || direction == Direction::SendRecv) {
        s += fmt::format("a=msid:{} {}\r\n", local.stream_id, local.track_id);
    }
    s += "a=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\n"
         "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;"
         "profile-level-id=42e01f\r\n";
    if (direction == Direction::SendOnly || direction == Direction::SendRecv) {
        s += ssrc_lines(local);
    }
    return s;
}

std::string reject_section(const MediaSection& m) {
    std::string formats;
    for (const auto& f : m.formats) {
        formats += (formats.empty() ? "" : " ") + f;
    }
    if (formats.empty()) {
        formats = "0";
    }
    std::string s =
        fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.kind_text, m.proto, formats);
    if (m.mid) {
        s += fmt::format("a=mid:{}\r\n", *m.mid);
    }
    s += "a=inactive\r\n";
    return s;
}

std::string video_formats(const MediaSection& m) {
    auto codecs = answer_codecs(m);
    std::string out;
    if (codecs.empty()) {
        // Nothing we can send; keep the section alive with the offer's
        // first format so the media still exists (it carries no H.264).
        return m.formats.empty() ? "0" : m.formats.front();
    }
    for (const auto& c : codecs) {
        out += (out.empty() ? "" : " ") + std::to_string(c.payload_type);
    }
    return out;
}

std::string video_answer_lines(const LocalSdp& local, const MediaSection& m) {
    std::string s;
    for (const auto& e : m.extensions) {
        if (e.uri == kMidExtension) {
            s += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
        }
    }
    Direction dir = reverse(m.direction);
    s += fmt::format("a={}\r\n", to_sdp(dir));
    bool sending = dir == Direction::SendOnly;
    if (sending) {
        s += fmt::format("a=msid:{} {}\r\n", local.stream_id, local.track_id);
    }
    s += "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) {
        s += "a=rtcp-rsize\r\n";
    }
    auto codecs = answer_codecs(m);
    std::vector<Codec> listed = codecs;
    if (codecs.empty()) {
        for (const auto& c : m.codecs) {
            if (!m.formats.empty() && std::to_string(c.payload_type) == m.formats.front()) {
                listed.push_back(c);
            }
        }
    }
    for (const auto& c : listed) {
        if (!c.name.empty()) {
            s += fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate);
            if (c.channels) {
                s += fmt::format("/{}", *c.channels);
            }
            s += "\r\n";
        }
        for (std::string_view fb : {"nack", "nack pli", "ccm fir"}) {
            if (std::find(c.feedback.begin(), c.feedback.end(), fb) != c.feedback.end()) {
                s += fmt::format("a=rtcp-fb:{} {}\r\n", c.payload_type, fb);
            }
        }
        if (!c.fmtp.empty()) {
            s += fmt::format("a=fmtp:{} {}\r\n", c.payload_type, c.fmtp);
        }
    }
    if (sending) {
        s += ssrc_lines(local);
    }
    return s;
}

}  // namespace zel::rtc::detail
