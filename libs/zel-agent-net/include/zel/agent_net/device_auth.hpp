#pragma once
// Device authentication (challenge, signed proof, device token) and the
// local answer to a confirmed pairing.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zel/agent_net/f4.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/device/device_message.hpp"
#include "zel/proto/body.hpp"

namespace zel::agent_net {

// Obtains a fresh device token; nothing is cached. The caller checks the
// token's `restricted` flag against its own use.
[[nodiscard]] boost::asio::awaitable<std::expected<proto::DeviceTokenRaw, NetError>> f4_obtain_device_token(
    const F4Client& client, const crypto::Ed25519SigningKey& key);

// The device-auth proof over a challenge, bound to the client's audience.
[[nodiscard]] std::expected<identity::SignedDeviceMessage, NetError> sign_device_challenge(
    const F4Client& client, const crypto::Ed25519SigningKey& key,
    const proto::ChallengeResponse& challenge);

// Asks the local user: tenant display name and key fingerprint in, yes or
// no out. A confirmation that cannot answer should answer no.
using PairingConfirmation = std::function<boost::asio::awaitable<bool>(std::string tenant_display,
                                                                       std::string fingerprint)>;

// After the control plane confirmed the pairing: restricted token, the
// user's decision, then a signed acceptance followed by a fresh
// unrestricted token (returned), or a delivered refusal (LocallyRefused).
[[nodiscard]] boost::asio::awaitable<std::expected<proto::DeviceTokenRaw, NetError>> f4_respond_pairing_locally(
    const F4Client& client, const crypto::Ed25519SigningKey& key, const proto::Id16& pairing_id,
    PairingConfirmation confirm);

}  // namespace zel::agent_net
