#pragma once
// The payload-level form of one signalling "pake" message. The signalling
// layer turns it into its own message and back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zel/pake/binding.hpp"

namespace zel::pake {

enum class PakeRole { Agent, Operator };

std::string_view to_text(PakeRole role);  // "agent", "operator"

struct PakeWire {
    Bytes16 session_id{};
    PakeRole role = PakeRole::Operator;
    std::uint8_t seq = 0;
    std::optional<Bytes16> nonce_operator;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const PakeWire&, const PakeWire&) = default;
};

enum class [[nodiscard]] PakeWireError {
    SeqOutOfRange,    // "seq fora de 0..=7"
    PayloadSize,      // "tamanho base64url fora dos limites"
    NonceOutOfPlace,  // "nonce_operator só (e sempre) no pake seq 0 do operador"
};

std::string_view to_text(PakeWireError error);

inline constexpr std::uint8_t kMaxPakeSeq = 7;
inline constexpr std::size_t kMinPakePayloadChars = 2;
inline constexpr std::size_t kMaxPakePayloadChars = 512;

// Length of the unpadded base64url text of n bytes.
constexpr std::size_t base64url_length(std::size_t n) {
    return (4 * n + 2) / 3;
}

[[nodiscard]] std::expected<PakeWire, PakeWireError> make_pake_wire(const Bytes16& session_id, PakeRole role,
                                                      std::uint8_t seq,
                                                      const std::optional<Bytes16>& nonce_operator,
                                                      std::vector<std::uint8_t> payload);

}  // namespace zel::pake
