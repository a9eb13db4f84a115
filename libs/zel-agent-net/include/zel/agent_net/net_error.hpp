#pragma once
// The one error value of every control-plane and signalling client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zel/identity/device/pairing_error.hpp"

namespace zel::agent_net {

struct HttpError;

enum class NetErrorKind : std::uint8_t {
    Config,
    Unauthorized,
    BadRequest,
    RateLimited,
    Server,
    UnexpectedStatus,
    Protocol,
    TooLarge,
    Transport,
    Timeout,
    Identity,
    WrongTokenScope,
    LocallyRefused,
    VersionRejected,
    Closed,
};

struct [[nodiscard]] NetError {
    NetErrorKind kind = NetErrorKind::Transport;
    std::string text;                                // Config reason, Protocol, Transport
    std::optional<std::string> code;                 // BadRequest
    std::optional<std::uint64_t> retry_after_secs;   // RateLimited
    std::uint16_t status = 0;                        // Server, UnexpectedStatus, Closed (code)
    std::optional<identity::PairingError> identity;  // Identity

    static NetError config(std::string_view reason) {
        return {NetErrorKind::Config, std::string(reason), {}, {}, 0, {}};
    }
    static NetError unauthorized() { return plain(NetErrorKind::Unauthorized); }
    static NetError bad_request(std::optional<std::string> code) {
        return {NetErrorKind::BadRequest, {}, std::move(code), {}, 0, {}};
    }
    static NetError rate_limited(std::optional<std::uint64_t> secs) {
        return {NetErrorKind::RateLimited, {}, {}, secs, 0, {}};
    }
    static NetError server(std::uint16_t status) {
        return {NetErrorKind::Server, {}, {}, {}, status, {}};
    }
    static NetError unexpected_status(std::uint16_t status) {
        return {NetErrorKind::UnexpectedStatus, {}, {}, {}, status, {}};
    }
    static NetError protocol(std::string text) {
        return {NetErrorKind::Protocol, std::move(text), {}, {}, 0, {}};
    }
    static NetError too_large() { return plain(NetErrorKind::TooLarge); }
    static NetError transport(std::string text) {
        return {NetErrorKind::Transport, std::move(text), {}, {}, 0, {}};
    }
    static NetError timeout() { return plain(NetErrorKind::Timeout); }
    static NetError from_identity(identity::PairingError error) {
        return {NetErrorKind::Identity, {}, {}, {}, 0, std::move(error)};
    }
    static NetError wrong_token_scope() { return plain(NetErrorKind::WrongTokenScope); }
    static NetError locally_refused() { return plain(NetErrorKind::LocallyRefused); }
    static NetError version_rejected() { return plain(NetErrorKind::VersionRejected); }
    static NetError closed(std::uint16_t code) {
        return {NetErrorKind::Closed, {}, {}, {}, code, {}};
    }

    // Timeout for a time-out of the HTTPS engine, else Transport with its
    // text (which never carries the request URL).
    static NetError from_http_error(HttpError error);

    friend bool operator==(const NetError&, const NetError&) = default;

  private:
    static NetError plain(NetErrorKind kind) { return {kind, {}, {}, {}, 0, {}}; }
};

// The fixed Portuguese text: what logs and the console show.
std::string to_text(const NetError& error);
// Variant name and data: Config("..."), BadRequest { code: Some("x") }, ...
std::string debug_text(const NetError& error);
std::string_view debug_name(NetErrorKind kind) noexcept;

}  // namespace zel::agent_net
