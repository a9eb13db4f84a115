/*
 * Checks how a trust store obtains, replaces and expires its signed key list. Each test scripts
 * the cache, the source replies and the clock, runs the store's coroutines on the test's io
 * context, then reads fetch and store counts and the journal lines. Time moves only when a test
 * advances the clock, so limits are probed to the second, and journal order is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "harness.hpp"

namespace zel::agent_core::testing {
namespace {

class TrustTest : public World {
  protected:
    TrustStore& store() { return *context->trust; }
    // The coroutine is only queued by co_spawn; poll() must run it before a test looks at counters
    // or lines.
    void ensure() {
        asio::co_spawn(io, store().ensure_key_list(*clock, *journal), asio::detached);
        poll();
    }
};

TEST_F(TrustTest, AValidCacheIsInstalledAndRewrittenWithoutAFetch) {
    cache->bytes = key_list({cp.public_key()}, kUnixStart - 5000);
    // Copied before ensure(), which stores to the cache again; otherwise the later comparison
    // would be of the bytes with themselves.
    const auto bytes = *cache->bytes;
    ensure();
    EXPECT_EQ(source->fetches, 0);
    EXPECT_EQ(cache->stores, 1);
    EXPECT_EQ(cache->bytes, bytes);
    EXPECT_EQ(lines(), std::vector<std::string>{"KeyListUpdated"});
    // Fresh for a day of this run, then fetched again.
    clock->advance(86'399s);
    ensure();
    EXPECT_EQ(source->fetches, 0);
    clock->advance(1s);
    ensure();
    EXPECT_EQ(source->fetches, 1);
}

TEST_F(TrustTest, AnExpiredCacheIsRejectedAtEveryEnsureWhileNothingIsInstalled) {
    clock->set_unix(kUnixStart + 20 * 86'400);
    cache->bytes = key_list({cp.public_key()}, kUnixStart - 100);
    source->replies = {std::unexpected(PortError::temporary("conexão recusada"))};
    ensure();
    clock->advance(10s);
    ensure();  // within 30 s: the cache is read again, no fetch
    clock->advance(20s);
    ensure();
    EXPECT_EQ(source->fetches, 2);
    EXPECT_EQ(cache->loads, 3);
    const auto l = lines();
    // Stops the test here if lines are missing, since the indexing below would run out of bounds.
    // Expected order: cache and fetch rejections at 0 s, cache alone at 10 s, both at 30 s.
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "KeyListRejected { why: \"lista de chaves vencida ou fora da janela\" }")
        << "the verifier's text for an expired list";
    EXPECT_EQ(l[1], "KeyListRejected { why: \"conexão recusada\" }");
    EXPECT_EQ(l[2], l[0]);
    EXPECT_EQ(l[3], l[0]);
    EXPECT_EQ(l[4], l[1]);
    EXPECT_EQ(store().valid_key_list(*clock), nullptr);
}

TEST_F(TrustTest, NeverGoesBackToAnOlderList) {
    ensure();
    ASSERT_NE(store().valid_key_list(*clock), nullptr);
    const auto stores = cache->stores;
    // One second older than the installed list: refused with no store and no journal line. An
    // equal issue time is accepted and replaces the keys.
    const auto older = key_list({key(9).public_key()}, kUnixStart - 101);
    EXPECT_FALSE(store().install_key_list(older, *clock, *journal));
    EXPECT_EQ(cache->stores, stores);
    EXPECT_EQ(lines().size(), 1u);
    const auto same_time = key_list({key(9).public_key()}, kUnixStart - 100);
    EXPECT_TRUE(store().install_key_list(same_time, *clock, *journal));
    EXPECT_EQ(store().installed()->entries.size(), 1u);
    EXPECT_EQ(store().installed()->entries[0].pk, key(9).public_key().bytes());
    EXPECT_EQ(lines().back(), "KeyListUpdated");
}

TEST_F(TrustTest, ABadSignatureIsRejectedAndKeepsTheInstalledList) {
    ensure();
    auto forged = key_list({key(9).public_key()}, kUnixStart);
    forged.back() ^= 1;
    EXPECT_FALSE(store().install_key_list(forged, *clock, *journal));
    EXPECT_EQ(store().installed()->entries[0].pk, cp.public_key().bytes());
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_TRUE(lines().back().starts_with("KeyListRejected { why: "));
}

TEST_F(TrustTest, TheListExpiresForUseAtItsNotAfter) {
    source->replies = {key_list({cp.public_key()}, kUnixStart - 100, kUnixStart + 50)};
    ensure();
    clock->advance(49s);
    EXPECT_NE(store().valid_key_list(*clock), nullptr);
    // The end is exclusive: usable at +49 s, gone at +50 s.
    clock->advance(1s);
    EXPECT_EQ(store().valid_key_list(*clock), nullptr);
}

TEST_F(TrustTest, FetchesAreSpacedBy30sUnlessForced) {
    source->replies = {std::unexpected(PortError::permanent("x"))};
    // Starts true so the final check proves a refresh really returned false.
    bool got = true;
    auto refresh = [&](bool force) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                got = co_await store().refresh_key_list(*clock, *journal, force);
            },
            asio::detached);
        // The coroutine holds force by reference, so it has to finish before refresh returns.
        poll();
    };
    refresh(false);
    clock->advance(29s);
    refresh(false);
    EXPECT_EQ(source->fetches, 1);
    refresh(true);
    EXPECT_EQ(source->fetches, 2);
    // Fetches happen at 0 s, 29 s (forced) and 59 s, exactly 30 s after the forced one.
    clock->advance(30s);
    refresh(false);
    EXPECT_EQ(source->fetches, 3);
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace zel::agent_core::testing
