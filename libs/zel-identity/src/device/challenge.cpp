#include "zel/identity/device/challenge.hpp"

#include <fmt/format.h>

#include <limits>
#include <ostream>
#include <span>

#include "zel/identity/detail/hex_text.hpp"

namespace zel::identity {
namespace {

std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += std::to_string(bytes[i]);
    }
    out += "]";
    return out;
}

}  // namespace

std::string debug_text(const ChallengeBinding& binding) {
    using Tag = ChallengeBinding::Tag;
    switch (binding.tag) {
        case Tag::DeviceAuth:
            return fmt::format("DeviceAuth {{ kid: {} }}", byte_list(binding.kid));
        case Tag::Pairing:
            return "Pairing";
        case Tag::PairingAccept:
            return fmt::format("PairingAccept {{ device_id: {}, kid: {} }}",
                               byte_list(binding.device_id), byte_list(binding.kid));
        case Tag::Rotation:
            return fmt::format("Rotation {{ device_id: {}, kid: {} }}",
                               byte_list(binding.device_id), byte_list(binding.kid));
    }
    return "Pairing";
}

std::ostream& operator<<(std::ostream& out, const ChallengeBinding& binding) {
    return out << debug_text(binding);
}

std::expected<Challenge, ChallengeError> Challenge::issue(const ChallengeBinding& binding,
                                                          std::uint64_t now,
                                                          std::uint64_t validity_secs,
                                                          const RandomFill& random) {
    if (validity_secs == 0 || validity_secs > kMaxChallengeValiditySecs)
        return std::unexpected(ChallengeError::InvalidValidity);
    Challenge challenge;
    if (!random(challenge.challenge_id) || !random(challenge.nonce.span()))
        return std::unexpected(ChallengeError::Rng);  // the holder zeroes the nonce
    if (now > std::numeric_limits<std::uint64_t>::max() - validity_secs)
        return std::unexpected(ChallengeError::InvalidValidity);
    challenge.issued_at = now;
    challenge.exp = now + validity_secs;
    challenge.binding = binding;
    return challenge;
}

std::string debug_text(const Challenge& challenge) {
    return fmt::format("Challenge {{ challenge_id: {}, binding: {}, issued_at: {}, exp: {} }}",
                       detail::quoted_hex(challenge.challenge_id), debug_text(challenge.binding),
                       challenge.issued_at, challenge.exp);
}

std::ostream& operator<<(std::ostream& out, const Challenge& challenge) {
    return out << debug_text(challenge);
}

}  // namespace zel::identity
