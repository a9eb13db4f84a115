#pragma once
// The trust store: the installed authorization key list, its cached copy and
// its upkeep. Touched only from the agent core's task, so it has no lock.

#include <memory>
#include <optional>
#include <span>

#include "zel/agent_core/ports.hpp"
#include "zel/identity/authz_keys.hpp"

namespace zel::agent_core {

inline constexpr std::chrono::seconds kKeyListFreshness{86'400};
inline constexpr std::chrono::seconds kKeyListRetryGap{30};

class TrustStore {
  public:
    TrustStore(crypto::Ed25519PublicKey root_key, std::shared_ptr<KeyListSource> source,
               std::shared_ptr<KeyListCachePort> cache);

    // Installs the cached copy when nothing is installed yet.
    void load_cached_key_list(const Clock& clock, JournalPort& journal);
    // True when `bytes` became the installed list.
    [[nodiscard]] bool install_key_list(std::span<const std::uint8_t> bytes, const Clock& clock,
                                        JournalPort& journal);
    // Cache, then a fetch when the list is missing, expired or a day old.
    asio::awaitable<void> ensure_key_list(const Clock& clock, JournalPort& journal);
    // At most one attempt every 30 s unless forced; true when a fetched list
    // was installed.
    asio::awaitable<bool> refresh_key_list(const Clock& clock, JournalPort& journal, bool force);
    // The installed list while its not_after lies ahead.
    const identity::AuthzKeyList* valid_key_list(const Clock& clock) const;

    const std::optional<identity::AuthzKeyList>& installed() const { return installed_; }

  private:
    std::optional<identity::AuthzKeyList> installed_;
    Instant installed_at_{};
    std::optional<Instant> last_attempt_;
    std::shared_ptr<KeyListSource> source_;
    crypto::Ed25519PublicKey root_key_;
    std::shared_ptr<KeyListCachePort> cache_;
};

}  // namespace zel::agent_core
