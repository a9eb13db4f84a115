#pragma once
// The one error value of the media transport. Its kinds are those of the
// session core's transport port, so the adapter maps them one to one, by name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace zel::transport {

struct [[nodiscard]] TransportError {
    enum class Kind : std::uint8_t {
        Io,
        Config,
        Sdp,
        Candidate,
        Engine,
        TooLarge,
        FingerprintNotBound,
        FingerprintMismatch,
        InvalidState,
        Busy,
        Closed,
    };

    Kind kind = Kind::Closed;
    std::error_code io;     // Io
    std::string text;       // Config, Sdp, Candidate, Engine, InvalidState
    std::string_view what;  // TooLarge: "sdp", "candidate", "access unit"
    std::size_t size = 0;   // TooLarge
    std::size_t limit = 0;  // TooLarge

    static TransportError from_io(std::error_code ec) { return with(Kind::Io, {}, ec); }
    // A socket's error keeps the system's number, so it shows as "... (os error N)".
    static TransportError from_io(const boost::system::error_code& ec);
    static TransportError config(std::string text) { return with(Kind::Config, std::move(text)); }
    static TransportError sdp(std::string text) { return with(Kind::Sdp, std::move(text)); }
    static TransportError candidate(std::string text) {
        return with(Kind::Candidate, std::move(text));
    }
    static TransportError engine(std::string text) { return with(Kind::Engine, std::move(text)); }
    static TransportError too_large(std::string_view what, std::size_t size, std::size_t limit) {
        TransportError e;
        e.kind = Kind::TooLarge;
        e.what = what;
        e.size = size;
        e.limit = limit;
        return e;
    }
    static TransportError fingerprint_not_bound() { return with(Kind::FingerprintNotBound, {}); }
    static TransportError fingerprint_mismatch() { return with(Kind::FingerprintMismatch, {}); }
    // A static text: the state the call did not fit.
    static TransportError invalid_state(std::string_view text) {
        return with(Kind::InvalidState, std::string(text));
    }
    static TransportError busy() { return with(Kind::Busy, {}); }
    static TransportError closed() { return with(Kind::Closed, {}); }

    friend bool operator==(const TransportError&, const TransportError&) = default;

  private:
    static TransportError with(Kind kind, std::string text, std::error_code io = {}) {
        TransportError e;
        e.kind = kind;
        e.text = std::move(text);
        e.io = io;
        return e;
    }
};

// The fixed Portuguese text, filled in: what logs and the session show.
std::string to_text(const TransportError& error);
// Variant name and data: Config("..."), TooLarge { what: "sdp", size: 1, limit: 0 }, Closed.
std::string debug_text(const TransportError& error);
std::string_view debug_name(TransportError::Kind kind) noexcept;

}  // namespace zel::transport
