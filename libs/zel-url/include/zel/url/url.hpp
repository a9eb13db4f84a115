#pragma once
// URL records as web browsers parse and serialize them: the parsed parts of a
// URL and its normalized text. Covers special schemes (http, https, ws, wss,
// ftp, file) and every other scheme as a non-special one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/url/ip_address.hpp"

namespace zel::url {

enum class [[nodiscard]] ParseError {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    Overflow,
};

// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view to_text(const ParseError& error);

enum class HostKind {
    Domain,  // an ASCII domain after IDNA processing, lower case
    Ipv4,
    Ipv6,
    Opaque,  // the host of a non-special URL, percent-encoded as written
    Empty,   // "foo://" or a file URL without host
};

class Host {
  public:
    Host(HostKind kind, std::string text);
    static Host ip(const IpAddress& address);

    HostKind kind() const { return kind_; }
    // The host as the URL shows it; an IPv6 address in brackets.
    const std::string& serialized() const { return serialized_; }
    // The same without the brackets of an IPv6 address.
    std::string_view text() const;
    // For Ipv4 and Ipv6 hosts.
    const std::optional<IpAddress>& address() const { return address_; }

    friend bool operator==(const Host& a, const Host& b) {
        return a.kind_ == b.kind_ && a.serialized_ == b.serialized_;
    }

  private:
    HostKind kind_;
    std::string serialized_;
    std::optional<IpAddress> address_;
};

// The default port of a special scheme (ftp 21, http and ws 80, https and
// wss 443); none for file and for other schemes.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// A tuple origin (scheme, host, port without the scheme's default), or an
// opaque one, serialized "null".
class Origin {
  public:
    static Origin opaque() { return Origin{}; }
    static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);

    bool is_opaque() const { return !host_.has_value(); }
    std::string_view scheme() const { return scheme_; }
    const std::optional<Host>& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }

    // "https://example.com", "wss://[::1]:8443", or "null".
    std::string serialization() const;

    // Opaque origins are each distinct from every other.
    friend bool operator==(const Origin& a, const Origin& b) {
        return !a.is_opaque() && !b.is_opaque() && a.scheme_ == b.scheme_ && a.host_ == b.host_ &&
               a.port_ == b.port_;
    }

  private:
    Origin() = default;
    std::string scheme_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
};

class Url {
  public:
    // Parses an absolute URL. A relative reference fails with
    // RelativeUrlWithoutBase.
    [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input);
    // Parses `input` as a reference relative to `base`.
    [[nodiscard]] static std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

    // This URL as the base of `reference`: "/v1/x?a=b" replaces path and query.
    [[nodiscard]] std::expected<Url, ParseError> join(std::string_view reference) const {
        return parse(reference, *this);
    }

    // Lower case, without the ":".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const { return is_special_scheme(scheme_); }

    // Percent-encoded; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }

    const std::optional<Host>& host() const { return host_; }
    bool has_host() const { return host_.has_value(); }
    // The host as serialized (IPv6 in brackets); empty when there is none.
    std::string_view host_text() const;

    // The port written in the URL, none when absent or equal to the
    // scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, else the scheme's default port.
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;

    // "stun:host:3478" has an opaque path ("host:3478") and no host.
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // The serialized path: the opaque text, or "/" and each segment.
    std::string path() const;
    // The segments of a hierarchical path; empty for an opaque path.
    std::span<const std::string> path_segments() const { return segments_; }

    // Without the "?" / "#"; none when absent, "" when present but empty.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The normalized URL text.
    const std::string& serialization() const { return href_; }

    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend class UrlParser;
    void serialize();

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> opaque_path_;
    std::vector<std::string> segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

}  // namespace zel::url
