#pragma once
// The operator's DTLS certificate fingerprint: read from a remote SDP and
// normalised to the 32 bytes of SHA-256.

#include <expected>
#include <string_view>

#include "zel/rtc/sdp.hpp"
#include "zel/transport/command.hpp"
#include "zel/transport/error.hpp"

namespace zel::transport {

// The one SHA-256 fingerprint every "a=fingerprint:" line of `sdp` carries;
// Sdp with the refusal otherwise.
[[nodiscard]] std::expected<Fingerprint, TransportError> check_remote_fingerprints(std::string_view sdp);

[[nodiscard]] std::expected<Fingerprint, TransportError> fingerprint_sha256(const rtc::DtlsFingerprint& fingerprint);

}  // namespace zel::transport
