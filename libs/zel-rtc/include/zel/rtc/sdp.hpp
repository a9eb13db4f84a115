#pragma once
// SDP (RFC 8866) as WebRTC uses it: a line reader that keeps every
// attribute, and the WebRTC view of one description (ICE credentials, DTLS
// fingerprints and role, BUNDLE, mids, codecs, header extensions, data
// channel settings, candidates). Bounded: any text gives a description or
// an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/rtc/candidate.hpp"

namespace zel::rtc {

inline constexpr std::size_t kMaxSdpText = 262144;
inline constexpr std::size_t kMaxSdpLine = 4096;
inline constexpr std::size_t kMaxSdpLines = 8192;
inline constexpr std::size_t kMaxSdpMedia = 32;
inline constexpr std::size_t kMaxSdpFormats = 128;

struct [[nodiscard]] SdpError {
    std::string text;
};
inline const std::string& to_text(const SdpError& e) {
    return e.text;
}

struct SdpAttribute {
    std::string name;
    std::string value;  // empty for a property attribute
};

enum class MediaKind { Audio, Video, Application, Other };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

std::string_view to_sdp(Direction direction);
// The answerer's direction for an offered one when it wants to send only.
Direction reverse(Direction direction);

enum class SetupRole { ActPass, Active, Passive };

struct DtlsFingerprint {
    std::string algorithm;  // lower case, e.g. "sha-256"
    std::vector<std::uint8_t> digest;
    // "sha-256 AB:CD:..."
    std::string to_sdp() const;
};

struct Codec {
    std::uint8_t payload_type = 0;
    std::string name;  // as written, e.g. "H264"
    std::uint32_t clock_rate = 0;
    std::optional<std::uint32_t> channels;
    std::string fmtp;                   // parameters as written, or empty
    std::vector<std::string> feedback;  // rtcp-fb values after the payload type

    bool is_h264() const;
    // The value of one fmtp parameter (names without case).
    [[nodiscard]] std::optional<std::string_view> parameter(std::string_view name) const;
    // H.264 with packetization-mode 1.
    bool is_h264_mode1() const;
    // H.264 whose profile-level-id is constrained baseline.
    bool is_h264_constrained_baseline() const;
};

struct HeaderExtension {
    std::uint16_t id = 0;
    std::string uri;
};

struct MediaSection {
    MediaKind kind = MediaKind::Other;
    std::string kind_text;
    std::uint16_t port = 0;
    std::string proto;
    std::vector<std::string> formats;
    std::vector<SdpAttribute> attributes;

    // Derived from the attributes.
    std::optional<std::string> mid;
    Direction direction = Direction::SendRecv;
    std::optional<std::string> ice_ufrag;
    std::optional<std::string> ice_pwd;
    std::vector<DtlsFingerprint> fingerprints;
    std::optional<SetupRole> setup;
    bool rtcp_mux = false;
    bool rtcp_rsize = false;
    bool bundle_only = false;
    std::vector<Codec> codecs;  // in the order of the m= line
    std::vector<HeaderExtension> extensions;
    std::optional<std::uint16_t> sctp_port;
    std::optional<std::uint64_t> max_message_size;
    std::vector<Candidate> candidates;  // the readable ones
    bool end_of_candidates = false;

    bool rejected() const { return port == 0 && !bundle_only; }
    const SdpAttribute* attribute(std::string_view name) const;
};

struct SessionDescription {
    std::vector<SdpAttribute> attributes;  // session level
    std::vector<MediaSection> media;

    // Derived.
    std::optional<std::string> ice_ufrag;
    std::optional<std::string> ice_pwd;
    bool ice_lite = false;
    std::vector<DtlsFingerprint> fingerprints;
    std::optional<SetupRole> setup;
    std::vector<std::vector<std::string>> bundle_groups;

    // Media-level values win over session-level ones.
    [[nodiscard]] std::optional<std::string> ufrag_for(const MediaSection& m) const;
    [[nodiscard]] std::optional<std::string> pwd_for(const MediaSection& m) const;
    std::vector<DtlsFingerprint> fingerprints_for(const MediaSection& m) const;
    [[nodiscard]] std::optional<SetupRole> setup_for(const MediaSection& m) const;
};

[[nodiscard]] std::expected<SessionDescription, SdpError> parse_sdp(std::string_view text);

}  // namespace zel::rtc
