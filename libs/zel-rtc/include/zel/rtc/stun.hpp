#pragma once
// STUN messages (RFC 8489): header, attributes, XOR addresses, error codes,
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT. Shared by the ICE agent,
// the driver's binding client and the TURN client; the framing reader below
// is the one every STUN parser of ours stands on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/rtc/address.hpp"

namespace zel::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// Nothing we receive over UDP is larger; a bigger message is refused.
inline constexpr std::size_t kMaxMessageSize = 65535 + kHeaderSize;
// Attributes kept from one message, besides MESSAGE-INTEGRITY.
inline constexpr std::size_t kMaxAttributes = 64;

using TransactionId = std::array<std::uint8_t, 12>;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t Binding = 0x001;
inline constexpr std::uint16_t Allocate = 0x003;
inline constexpr std::uint16_t Refresh = 0x004;
inline constexpr std::uint16_t Send = 0x006;
inline constexpr std::uint16_t Data = 0x007;
inline constexpr std::uint16_t CreatePermission = 0x008;
inline constexpr std::uint16_t ChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

enum class [[nodiscard]] DecodeError {
    TooShort,
    NotStun,    // top bits set or wrong magic cookie
    BadLength,  // length field not a multiple of 4 or not the datagram's size
    TooLarge,
    BadAttribute,  // an attribute runs past the end
    TooManyAttributes,
    BadFingerprint,
};

std::string to_text(DecodeError error);

// A datagram's STUN framing, read in place and nothing copied: the header's
// checks of `decode` (size, top bits, cookie, length), then its attributes in
// wire order.
struct FrameView {
    std::uint16_t type = 0;
    TransactionId transaction_id{};
    std::span<const std::uint8_t> body;  // the attributes: a multiple of 4 bytes
};
[[nodiscard]] std::expected<FrameView, DecodeError> read_frame(
    std::span<const std::uint8_t> datagram);

struct AttributeView {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;  // unpadded
};

// Walks a frame's body; BadAttribute for an attribute that runs past it.
class AttributeReader {
  public:
    explicit AttributeReader(std::span<const std::uint8_t> body) : body_(body) {}
    bool done() const { return at_ >= body_.size(); }
    // Where the next attribute starts, from the body's start.
    std::size_t offset() const { return at_; }
    [[nodiscard]] std::expected<AttributeView, DecodeError> next();

  private:
    std::span<const std::uint8_t> body_;
    std::size_t at_ = 0;
};

struct Attribute {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;
};

struct ErrorCode {
    std::uint16_t code = 0;  // 300..699
    std::string reason;
};

struct Message {
    std::uint16_t method = method::Binding;
    Class cls = Class::Request;
    TransactionId transaction_id{};
    // In wire order. Attributes after MESSAGE-INTEGRITY other than
    // FINGERPRINT are dropped on decode, as they must be ignored.
    std::vector<Attribute> attributes;

    // Set on decode: the datagram and where MESSAGE-INTEGRITY starts, for
    // check_integrity; whether a FINGERPRINT was present (and valid).
    std::vector<std::uint8_t> raw;
    std::optional<std::size_t> integrity_offset;
    bool has_fingerprint = false;

    std::uint16_t type() const;

    const Attribute* find(std::uint16_t type) const;
    void add(std::uint16_t type, std::span<const std::uint8_t> value);
    void add(std::uint16_t type, std::string_view value);
    void add_u32(std::uint16_t type, std::uint32_t value);
    void add_u64(std::uint16_t type, std::uint64_t value);
    void add_xor_address(std::uint16_t type, const SocketAddr& address);
    void add_address(std::uint16_t type, const SocketAddr& address);
    void add_error_code(const ErrorCode& error);

    [[nodiscard]] std::optional<std::string_view> text(std::uint16_t type) const;
    [[nodiscard]] std::optional<std::uint32_t> u32(std::uint16_t type) const;
    [[nodiscard]] std::optional<std::uint64_t> u64(std::uint16_t type) const;
    [[nodiscard]] std::optional<SocketAddr> xor_address(std::uint16_t type) const;
    [[nodiscard]] std::optional<SocketAddr> address(std::uint16_t type) const;
    [[nodiscard]] std::optional<ErrorCode> error_code() const;
    // The mapped address: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
    [[nodiscard]] std::optional<SocketAddr> mapped_address() const;
};

// First-byte test of RFC 7983: 0..3 is STUN.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

[[nodiscard]] std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> datagram);

struct EncodeOptions {
    // Non-empty: append MESSAGE-INTEGRITY keyed with it.
    std::span<const std::uint8_t> integrity_key;
    bool fingerprint = false;
};

std::vector<std::uint8_t> encode(const Message& message, const EncodeOptions& options = {});

// MESSAGE-INTEGRITY of a decoded message under `key`; false when absent.
[[nodiscard]] bool check_integrity(const Message& message, std::span<const std::uint8_t> key);

// Short-term key: the password itself. Long-term key: MD5(user:realm:pass).
std::vector<std::uint8_t> short_term_key(std::string_view password);
std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password);

std::uint32_t crc32(std::span<const std::uint8_t> data);

// Address attribute values (family, port, address), plain and XORed.
std::vector<std::uint8_t> encode_address(const SocketAddr& address);
std::vector<std::uint8_t> encode_xor_address(const SocketAddr& address, const TransactionId& id);
[[nodiscard]] std::optional<SocketAddr> decode_address(std::span<const std::uint8_t> value);
[[nodiscard]] std::optional<SocketAddr> decode_xor_address(std::span<const std::uint8_t> value,
                                                           const TransactionId& id);

}  // namespace zel::rtc::stun
