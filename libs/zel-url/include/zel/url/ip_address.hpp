#pragma once
// Strict IP address text: dotted-decimal IPv4 and the RFC 4291 IPv6 forms,
// with no brackets, zone index or port. Used for configured local addresses.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zel::url {

class IpAddress {
  public:
    enum class Family { V4, V6 };

    static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets);

    Family family() const { return family_; }
    bool is_v4() const { return family_ == Family::V4; }
    bool is_v6() const { return family_ == Family::V6; }

    // Network order; only the first 4 bytes count for IPv4.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::array<std::uint8_t, 4> v4_octets() const;

    // Dotted decimal for IPv4; for IPv6 the RFC 5952 form (lower case, the
    // first longest run of two or more zero groups compressed), an
    // IPv4-mapped address ending in dotted decimal.
    std::string to_string() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

  private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

enum class [[nodiscard]] IpParseError { InvalidSyntax };

std::string_view to_text(const IpParseError& error);

// Four decimal numbers 0 to 255 joined by dots, none with a leading zero.
[[nodiscard]] std::expected<IpAddress, IpParseError> parse_ipv4_address(std::string_view text);

// Hexadecimal groups of 1 to 4 digits, one "::" standing for one or more
// zero groups, optionally ending in a dotted-decimal IPv4 address.
[[nodiscard]] std::expected<IpAddress, IpParseError> parse_ipv6_address(std::string_view text);

// IPv4 first, then IPv6.
[[nodiscard]] std::expected<IpAddress, IpParseError> parse_ip_address(std::string_view text);

}  // namespace zel::url
