#pragma once
// The message side of the driver's own STUN Binding transactions: the
// request it sends, the reader of a Binding success response, and the
// retransmission schedule, on the framing of the rtc STUN codec. No
// authentication, no MESSAGE-INTEGRITY, no FINGERPRINT on either side; error
// responses are not recognised.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zel/rtc/address.hpp"
#include "zel/rtc/stun.hpp"

namespace zel::transport::stun {

using TransactionId = rtc::stun::TransactionId;

inline constexpr std::uint32_t kMagicCookie = rtc::stun::kMagicCookie;
inline constexpr std::size_t kHeaderSize = rtc::stun::kHeaderSize;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kMappedAddress = rtc::stun::attr::MappedAddress;
inline constexpr std::uint16_t kXorMappedAddress = rtc::stun::attr::XorMappedAddress;

// Retransmission: after the n-th send the next one is due kFirstRetransmit
// shifted left by n, so sends go out at 0, 0.5, 1.5, 3.5 and 7.5 s; at most
// kMaxBindingSends. The 3 s gathering deadline lets the first three out.
inline constexpr unsigned kMaxBindingSends = 5;
inline constexpr std::chrono::milliseconds kFirstRetransmit{250};
// The wait after a send that brought the count of sends to `attempts`.
constexpr std::chrono::milliseconds binding_retransmit_delay(std::uint32_t attempts) {
    return kFirstRetransmit * (std::int64_t{1} << (attempts < 16 ? attempts : 16));
}

struct BindingAnswer {
    TransactionId transaction_id{};
    rtc::SocketAddr mapped;  // IPv6 with flow info and scope 0

    friend bool operator==(const BindingAnswer&, const BindingAnswer&) = default;
};

// Type 0x0001, length 0, the cookie, the id: 20 bytes, no attributes.
std::array<std::uint8_t, kHeaderSize> build_stun_binding_request(const TransactionId& id);

// A Binding success response's id and mapped address: the first
// XOR-MAPPED-ADDRESS, else the last MAPPED-ADDRESS. Nothing for anything
// malformed or unexpected.
[[nodiscard]] std::optional<BindingAnswer> parse_stun_binding_response(
    std::span<const std::uint8_t> datagram);

// The value of an XOR-MAPPED-ADDRESS (8 bytes for IPv4, 20 for IPv6) under
// the message's transaction id.
[[nodiscard]] std::optional<rtc::SocketAddr> stun_xor_mapped_address(
    std::span<const std::uint8_t> value, const TransactionId& id);

// The server side, for tests and peers of our own.
// The id of a Binding request (its length field unchecked).
[[nodiscard]] std::optional<TransactionId> stun_binding_request_id(
    std::span<const std::uint8_t> datagram);
// A success response with one XOR-MAPPED-ADDRESS: 32 bytes for IPv4, 44 for IPv6.
std::vector<std::uint8_t> build_stun_binding_success(const TransactionId& id,
                                                     const rtc::SocketAddr& mapped);

}  // namespace zel::transport::stun
