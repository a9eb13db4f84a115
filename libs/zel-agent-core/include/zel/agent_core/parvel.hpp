#pragma once
// The access-code side of a Parvel offer: the code the local user reads out,
// shared by the agent core and its sessions behind one lock, and the signer
// of the exchange's result.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zel/crypto/ed25519.hpp"
#include "zel/pake/agent.hpp"
#include "zel/pake/code.hpp"

namespace zel::agent_core {

// Held for one exchange step or one abort, never across a wait.
struct ParvelCodeState {
    ParvelCodeState(std::string_view typed, const pake::CounterKey& counter_key,
                    std::shared_ptr<pake::CodeCounterStore> store)
        : code(typed, counter_key, std::move(store)) {}
    std::mutex mutex;
    pake::AgentCode code;
};

// Signs the exchange result with the offer's agent key as a signed object.
class AgentPakeResultSigner final : public pake::PakeResultSigner {
  public:
    explicit AgentPakeResultSigner(std::shared_ptr<const crypto::Ed25519SigningKey> key);
    pake::Bytes32 public_key() const override;
    [[nodiscard]] std::optional<std::string> canonical_https_origin(
        std::string_view origin) const override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> sign_pv_pake_result(
        const pake::PvPakeResult& result, std::string_view origin) const override;

  private:
    std::shared_ptr<const crypto::Ed25519SigningKey> key_;
};

}  // namespace zel::agent_core
