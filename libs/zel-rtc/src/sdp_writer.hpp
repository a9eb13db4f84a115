#pragma once
// The endpoint's side of SDP: the lines of its offers and answers, written
// from what it chose (session id, ICE credentials, fingerprint, stream and
// source names). The reader is parse_sdp (zel/rtc/sdp.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/rtc/candidate.hpp"
#include "zel/rtc/sdp.hpp"

namespace zel::rtc::detail {

inline constexpr std::string_view kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::uint16_t kSctpPort = 5000;

// What the endpoint's own lines carry; views into the endpoint.
struct LocalSdp {
    std::uint64_t session_id = 0;
    std::string_view ice_ufrag;
    std::string_view ice_pwd;
    const DtlsFingerprint& fingerprint;
    std::string_view stream_id;
    std::string_view track_id;
    std::string_view cname;
    std::uint32_t ssrc = 0;
};

// Codecs we can send: H.264 packetization-mode 1, constrained baseline first.
std::vector<Codec> answer_codecs(const MediaSection& m);

std::string session_head(const LocalSdp& local, const std::vector<std::string>& bundle);
std::string section_head(const LocalSdp& local, std::string_view kind, std::string_view proto,
                         std::string_view formats, const std::optional<std::string>& mid,
                         std::string_view setup);
std::string candidate_line(const Candidate& candidate);
std::string ssrc_lines(const LocalSdp& local);
// The data section's SCTP port and the largest message announced.
std::string sctp_lines(std::uint64_t max_message_size);
// The video section of an offer: one H.264 format, 102.
std::string video_offer_lines(const LocalSdp& local, Direction direction);
// An offered section we refuse: port 0, inactive.
std::string reject_section(const MediaSection& m);
std::string video_formats(const MediaSection& m);
// The attribute lines of the answer's video section (after its head).
std::string video_answer_lines(const LocalSdp& local, const MediaSection& m);

}  // namespace zel::rtc::detail
