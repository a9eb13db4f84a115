#pragma once
// ICE candidates as SDP "candidate" attributes (RFC 8839), with the
// extensions browsers add (generation, ufrag, network-id, network-cost,
// tcptype and any other name/value pair, kept in order).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zel/rtc/address.hpp"

namespace zel::rtc {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relayed };

// "host", "srflx", "prflx", "relay".
std::string_view to_sdp(CandidateType type);

struct Candidate {
    std::string foundation;
    std::uint32_t component = 1;
    std::string transport = "udp";  // as written; compared without case
    std::uint32_t priority = 0;
    std::string address;  // an IP address, or a name such as a hidden ".local" one
    std::uint16_t port = 0;
    CandidateType type = CandidateType::Host;
    std::optional<std::string> related_address;
    std::optional<std::uint16_t> related_port;
    std::vector<std::pair<std::string, std::string>> extensions;

    bool is_udp() const;
    // The address as a socket address when it is an IP address.
    [[nodiscard]] std::optional<SocketAddr> socket_addr() const;
    [[nodiscard]] std::optional<std::string_view> extension(std::string_view name) const;

    // "candidate:..." without a leading "a=" and without a line end.
    std::string to_sdp() const;
};

struct [[nodiscard]] CandidateError {
    std::string text;
};
inline const std::string& to_text(const CandidateError& e) {
    return e.text;
}

inline constexpr std::size_t kMaxCandidateText = 4096;
inline constexpr std::size_t kMaxCandidateExtensions = 32;

// Reads "candidate:..." (an "a=" before it is allowed).
[[nodiscard]] std::expected<Candidate, CandidateError> parse_candidate(std::string_view text);

// The priority of RFC 8445 5.1.2.1 for component 1.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference);

}  // namespace zel::rtc
