#pragma once
// CPace over ristretto255 with SHA-512 and explicit confirmation tags, with
// every byte of its generator, share message, ISK and tags fixed here.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string_view>
#include <vector>

#include "zel/crypto/digest.hpp"
#include "zel/crypto/secure_bytes.hpp"
#include "zel/pake/binding.hpp"
#include "zel/pake/error.hpp"
#include "zel/pake/random.hpp"

namespace zel::pake {

inline constexpr std::string_view kCpaceDsi = "CPaceRistretto255";
inline constexpr std::string_view kIskLabel = "CPaceRistretto255_ISK";
inline constexpr std::string_view kMacLabel = "CPaceMac";

inline constexpr std::size_t kShareMessageSize = 50;
inline constexpr std::size_t kTagSize = 64;
inline constexpr std::uint8_t kShareMessageKind = 0x01;
inline constexpr std::uint8_t kSenderOperator = 1;
inline constexpr std::uint8_t kSenderAgent = 2;

using ShareMessage = std::array<std::uint8_t, kShareMessageSize>;
using Element = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, kTagSize>;
using Digest64 = crypto::Sha512Digest;

// Unsigned LEB128 of a length.
std::vector<std::uint8_t> leb128(std::size_t value);

// lv(x): LEB128 of the length, then the bytes.
void append_lv(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> item);

// Feeds lv of each item into `hash`.
void lv_cat_hash(crypto::Sha512& hash, std::initializer_list<std::span<const std::uint8_t>> items);

// SHA-512 of the lv encoding of the items.
Digest64 cpace_lv_hash(std::initializer_list<std::span<const std::uint8_t>> items);

// H_ch = SHA-512(lv(operator key) || lv(agent key) || lv(CI)).
Digest64 cpace_channel_hash(const Bytes32& operator_key, const Bytes32& agent_key,
                            std::span<const std::uint8_t> ci);

// The generator string lv(DSI) || lv(PRS) || lv(zero padding) || lv(H_ch) ||
// lv(sid); may hold the code, so it is wiped by its holder.
std::vector<std::uint8_t> cpace_generator_string(std::span<const std::uint8_t> prs,
                                                 const Digest64& channel_hash, const Bytes16& sid);

Element cpace_generator(std::span<const std::uint8_t> prs, const Digest64& channel_hash,
                        const Bytes16& sid);

// The secret side of a share until the peer's share arrives.
struct ShareState {
    ShareMessage message{};
    Bytes16 sid{};
    crypto::SecureArray<32> scalar;
};

struct Share {
    ShareMessage message{};
    ShareState state;
};

// Bare names: the scalar is never shown.
std::ostream& operator<<(std::ostream& out, const ShareState& value);
std::ostream& operator<<(std::ostream& out, const Share& value);

// The channel inputs of the generator.
struct ChannelInputs {
    Bytes32 operator_key{};
    Bytes32 agent_key{};
    std::vector<std::uint8_t> ci;
};

ChannelInputs channel_inputs(const PakeBinding& binding);

// Error RandomUnavailable only.
[[nodiscard]] std::expected<Share, PakeError> cpace_make_share(const Bytes16& sid,
                                                 std::span<const std::uint8_t> prs,
                                                 const ChannelInputs& channel, std::uint8_t sender,
                                                 RandomSource& random);

// CI from the binding, then the share.
[[nodiscard]] std::expected<Share, PakeError> binding_and_share(const PakeBinding& binding, const Bytes16& sid,
                                                  std::span<const std::uint8_t> prs,
                                                  std::uint8_t sender, RandomSource& random);

// Both sides append the operator's message first.
[[nodiscard]] std::expected<crypto::SecureArray<64>, CpaceError> cpace_isk(
    const ShareState& own, std::span<const std::uint8_t, 32> peer_element,
    const ShareMessage& operator_message, const ShareMessage& agent_message);

Tag cpace_make_tag(const crypto::SecureArray<64>& isk, std::span<const std::uint8_t> message);

// Any tag that is not exactly the expected 64 bytes is refused; the bytes
// are compared in constant time.
[[nodiscard]] std::expected<void, InvalidAuthTag> cpace_verify_tag(const crypto::SecureArray<64>& isk,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> received);

struct ParsedShare {
    std::uint8_t sender = 0;
    Bytes16 sid{};
    Element element{};
};

[[nodiscard]] std::expected<ParsedShare, CpaceError> parse_share_message(std::span<const std::uint8_t> bytes);
ShareMessage build_share_message(std::uint8_t sender, const Bytes16& sid, const Element& element);

// Constant-time check that a share message carries `sid` and `sender`.
[[nodiscard]] bool ct_check_sid_role(std::span<const std::uint8_t, kShareMessageSize> message,
                                     const Bytes16& sid, std::uint8_t sender);

bool ct_eq_32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

// Compact packets: sid then element (48 bytes), or the element alone.
std::array<std::uint8_t, 48> build_sid_element_packet(const Bytes16& sid, const Element& element);
[[nodiscard]] std::expected<std::pair<Bytes16, Element>, CpaceError> parse_sid_element_packet(
    std::span<const std::uint8_t> bytes);
Element build_element_packet(const Element& element);

}  // namespace zel::pake
