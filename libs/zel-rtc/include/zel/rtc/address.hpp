#pragma once
// IP and socket addresses as the endpoint sees them: plain values, no sockets.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel::rtc {

struct IpAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> octets{};

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
    // Dotted decimal or IPv6 text (no brackets, no zone); nothing otherwise.
    [[nodiscard]] static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return family == Family::V4; }
    std::size_t size() const { return is_v4() ? 4 : 16; }
    bool is_unspecified() const;
    bool is_multicast() const;
    bool is_broadcast() const;
    bool is_link_local() const;
    bool is_loopback() const;

    std::string to_string() const;

    auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // "1.2.3.4:5" or "[::1]:5".
    std::string to_string() const;
    [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);

    auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace zel::rtc
