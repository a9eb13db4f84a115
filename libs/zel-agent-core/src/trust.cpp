/*
 * Holds the list of authorization keys and takes in a list only if it verifies against the root
 * key and was not issued before the one held. Cached and fetched bytes share one install path, so
 * both get these checks, and an installed list is written to the cache. ensure_key_list tries the
 * cache first, then fetches if the list is absent, expired or aged; valid_key_list answers from
 * memory alone.
 */
#include "zel/agent_core/trust.hpp"

#include "zel/identity/authz_error.hpp"

namespace zel::agent_core {

namespace {
// Whole seconds from `from` to `to`; a `to` before `from` reads as 0.
std::int64_t whole_secs_since(Instant from, Instant to) {
    // Any backward step gives -1, even one under a second that the cast would truncate to 0, so it
    // stays below a positive limit in both callers.
    if (to < from)
        return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}
}  // namespace

TrustStore::TrustStore(crypto::Ed25519PublicKey root_key, std::shared_ptr<KeyListSource> source,
                       std::shared_ptr<KeyListCachePort> cache)
    : source_(std::move(source)), root_key_(root_key), cache_(std::move(cache)) {}

void TrustStore::load_cached_key_list(const Clock& clock, JournalPort& journal) {
    if (installed_ || !cache_)
        return;
    auto bytes = cache_->load();
    if (!bytes)
        return;
    (void)install_key_list(*bytes, clock, journal);
}

bool TrustStore::install_key_list(std::span<const std::uint8_t> bytes, const Clock& clock,
                                  JournalPort& journal) {
    auto list = identity::verify_authz_key_list(bytes, root_key_, clock.now_unix());
    if (!list) {
        journal.record(journal::KeyListRejected{identity::to_text(list.error())});
        return false;
    }
    // Never back to an older list; an equal issue time replaces.
    if (installed_ && list->issued_at < installed_->issued_at)
        return false;
    // A list with an equal issue time gets here too, so receiving the same list again restarts its
    // age.
    installed_at_ = clock.now();
    installed_ = std::move(*list);
    if (cache_)
        cache_->store(bytes);
    journal.record(journal::KeyListUpdated{});
    return true;
}

asio::awaitable<void> TrustStore::ensure_key_list(const Clock& clock, JournalPort& journal) {
    load_cached_key_list(clock, journal);
    if (installed_ && clock.now_unix() < installed_->not_after) {
        const auto age = whole_secs_since(installed_at_, clock.now());
        if (age < kKeyListFreshness.count())
            co_return;  // a clock before installation is fresh
    }
    (void)co_await refresh_key_list(clock, journal, false);
}

asio::awaitable<bool> TrustStore::refresh_key_list(const Clock& clock, JournalPort& journal,
                                                   bool force) {
    const auto now = clock.now();
    if (!force && last_attempt_) {
        const auto since = whole_secs_since(*last_attempt_, now);
        if (since < kKeyListRetryGap.count())
            co_return false;  // includes a clock gone back
    }
    // Set before the fetch, so a failed attempt also holds off the next unforced one; a forced
    // call skips the gap but still restarts it.
    last_attempt_ = now;
    if (!source_)
        co_return false;
    auto fetched = co_await source_->fetch();
    if (!fetched) {
        journal.record(journal::KeyListRejected{fetched.error().text});
        co_return false;
    }
    co_return install_key_list(*fetched, clock, journal);
}

// Points into the store's own list, which a later install overwrites.
const identity::AuthzKeyList* TrustStore::valid_key_list(const Clock& clock) const {
    if (installed_ && clock.now_unix() < installed_->not_after)
        return &*installed_;
    return nullptr;
}

}  // namespace zel::agent_core
