#pragma once
// The endpoint's error: which layer refused, and that layer's own text.

#include <string>
#include <string_view>

namespace zel::rtc {

enum class ErrorKind {
    Sdp,           // the SDP parser or the offer/answer rules
    Candidate,     // the candidate parser or a refused local candidate
    Stun,          // a STUN message that could not be read
    Ice,           // the ICE agent
    InvalidState,  // a call that does not fit the endpoint's state
    Unsupported,   // a layer this endpoint does not have yet
    Disconnected,  // the endpoint was disconnected and has nothing more to say
    Crypto,        // the cryptographic library failed
    Dtls,
    Sctp,
};

// The failures a caller acts on, apart from the layer that refused; every
// other one is only shown.
enum class ErrorCause {
    Other,
    PeerCertificateMismatch,  // Dtls: the peer's certificate is not the fingerprint its offer gave
};

struct [[nodiscard]] Error {
    ErrorKind kind;
    std::string detail;
    ErrorCause cause = ErrorCause::Other;
};

// The fixed text of each kind, filled with the detail. Sdp and Candidate give
// the parser's text alone: callers wrap it in their own prefix.
std::string to_text(const Error& error);

// A failed random source: Crypto, with the crypto library's one text for it.
Error random_source_error();

// The DTLS detail of ErrorCause::PeerCertificateMismatch.
inline constexpr std::string_view kPeerCertificateMismatch = "certificado do par não confere com o fingerprint";

}  // namespace zel::rtc
