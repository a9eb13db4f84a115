#include "zel/update/manifest_eval.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "update_fixtures.hpp"
#include "zel/update/update_state.hpp"

namespace zel::update {
namespace {

using testing::kNow;
using testing::manifest_for;
using testing::signed_manifest;
using testing::TempDir;

// A device kid whose bucket for `seq` is `in` (below `rollout`) or not.
identity::Bytes32 kid_with_bucket(std::uint64_t seq, bool in, std::uint32_t rollout) {
    identity::Bytes32 kid{};
    for (std::uint8_t b = 0;; ++b) {
        kid[0] = b;
        if ((rollout_bucket(kid, seq) < rollout) == in)
            return kid;
    }
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class EvaluateManifest : public ::testing::Test {
  protected:
    std::expected<UpdateOutcome, UpdateError> evaluate(const identity::UpdateManifest& m,
                                                       const identity::Bytes32& kid = {}) {
        return evaluate_manifest(updater_, signed_manifest(m), kid, kNow);
    }
    void set_state(const UpdateState& s) {
        ASSERT_TRUE(save_update_state(s, updater_.update_dir()));
    }
    UpdateState state() { return *updater_state(updater_); }
    std::string state_text() { return testing::read_text(updater_.state_path()); }

    TempDir tmp_;
    Updater updater_ = testing::make_updater(tmp_.path());
};

TEST(RolloutBucket, KnownVectorsAndStability) {
    identity::Bytes32 zeros{};
    identity::Bytes32 ones;
    ones.fill(1);
    EXPECT_EQ(rollout_bucket(zeros, 2), 18u);
    EXPECT_EQ(rollout_bucket(ones, 7), 39u);
    // Buckets spread over 0..99 and differ between releases of one device.
    std::set<std::uint32_t> seen;
    for (std::uint64_t seq = 1; seq <= 400; ++seq) {
        const auto b = rollout_bucket(ones, seq);
        ASSERT_LT(b, 100u);
        seen.insert(b);
    }
    EXPECT_GT(seen.size(), 90u);
}

TEST_F(EvaluateManifest, AntiRollbackMark) {
    struct Case {
        std::uint64_t seq, iat;
        bool accepted;
        std::uint64_t mark_seq, mark_iat;  // afterwards
    };
    const Case cases[] = {
        {5, 100, true, 5, 100},   // same mark: accepted, nothing written
        {5, 99, false, 5, 100},   // same seq, older issue
        {5, 101, true, 5, 101},   // same seq, newer issue
        {4, 200, false, 5, 100},  // older seq
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("seq {} iat {}", c.seq, c.iat));
        set_state({5, 100, {}, phase::Idle{}});
        const auto inode = inode_of(updater_.state_path());
        // The manifest's window sits around its iat.
        auto m = manifest_for(c.seq, c.iat);
        auto r = evaluate_manifest(updater_, signed_manifest(m), {}, c.iat);
        if (c.accepted) {
            ASSERT_TRUE(r) << to_text(r.error());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), UpdateError::rollback(c.seq, 5));
            EXPECT_EQ(
                to_text(r.error()),
                fmt::format("rollback de manifesto recusado (seq {} abaixo da marca 5)", c.seq));
        }
        EXPECT_EQ(state().manifest_seq, c.mark_seq);
        EXPECT_EQ(state().manifest_iat, c.mark_iat);
        // An unchanged mark is not rewritten (a rewrite renames a new file in).
        EXPECT_EQ(inode_of(updater_.state_path()) == inode, c.mark_iat == 100);
    }
}

TEST_F(EvaluateManifest, OutcomesInOrder) {
    const std::uint64_t iat = kNow - 10;
    auto with = [&](auto change) {
        auto m = manifest_for(2, iat);
        change(m);
        return m;
    };
    const auto out_kid = kid_with_bucket(2, false, 50);
    const auto in_kid = kid_with_bucket(2, true, 50);

    // Not newer than the build (seq 1): up to date, and the mark is stored.
    auto same = evaluate(with([](auto& m) { m.seq = 1; }));
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(same->decision));
    EXPECT_EQ(state().manifest_seq, 1u);

    auto update = evaluate(with([](auto& m) { m.rollout = 50; }), in_kid);
    ASSERT_TRUE(update);
    const auto* u = std::get_if<outcome::Update>(&update->decision);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->seq, 2u);
    EXPECT_EQ(u->version, "0.2.0");
    EXPECT_FALSE(u->revoked);
    EXPECT_EQ(u->artifact.target, "x86_64-unknown-linux-gnu");

    auto outside = evaluate(with([](auto& m) { m.rollout = 50; }), out_kid);
    ASSERT_TRUE(outside);
    EXPECT_TRUE(std::holds_alternative<outcome::NotInRollout>(outside->decision));

    // Rollout 0 keeps everyone out, 100 lets everyone in.
    for (std::uint8_t b = 0; b < 20; ++b) {
        identity::Bytes32 kid{};
        kid[5] = b;
        auto none = evaluate(with([](auto& m) { m.rollout = 0; }), kid);
        auto all = evaluate(with([](auto& m) { m.rollout = 100; }), kid);
        ASSERT_TRUE(none && all);
        EXPECT_TRUE(std::holds_alternative<outcome::NotInRollout>(none->decision));
        EXPECT_TRUE(std::holds_alternative<outcome::Update>(all->decision));
    }

    // A withdrawn running build takes the release whatever its bucket.
    for (auto revoke : {+[](identity::UpdateManifest& m) { m.min_seq = 2; },
                        +[](identity::UpdateManifest& m) { m.revoked = {1}; }}) {
        auto r = evaluate(with([&](auto& m) {
                              m.rollout = 0;
                              revoke(m);
                          }),
                          out_kid);
        ASSERT_TRUE(r) << to_text(r.error());
        const auto* forced = std::get_if<outcome::Update>(&r->decision);
        ASSERT_TRUE(forced);
        EXPECT_TRUE(forced->revoked);
    }

    // A release rolled back before is never offered again, revoked or not.
    set_state({2, iat, {2}, phase::Idle{}});
    auto failed = evaluate(with([](auto& m) { m.min_seq = 2; }));
    ASSERT_TRUE(failed);
    const auto* pf = std::get_if<outcome::PreviouslyFailed>(&failed->decision);
    ASSERT_TRUE(pf);
    EXPECT_EQ(pf->seq, 2u);

    // No artifact for this build's target (a Windows one only): the mark
    // still advances.
    auto windows_only = evaluate(with([&](auto& m) {
        m.seq = 3;
        m.artifacts[0].target = "x86_64-pc-windows";
    }));
    ASSERT_FALSE(windows_only);
    EXPECT_EQ(to_text(windows_only.error()), "sem artefato para o alvo x86_64-unknown-linux-gnu");
    EXPECT_EQ(state().manifest_seq, 3u);
}

TEST_F(EvaluateManifest, RefusalsBeforeTheStateIsRead) {
    set_state({1, 5, {}, phase::Idle{}});
    const std::string before = state_text();

    auto beta_manifest = manifest_for(4);
    beta_manifest.channel = identity::ReleaseChannel::Beta;
    auto beta = evaluate(beta_manifest);
    ASSERT_FALSE(beta);
    EXPECT_EQ(to_text(beta.error()), "manifesto de outro produto ou canal");
    auto other = manifest_for(4);
    other.product = "kesto-hostx";
    auto product = evaluate(other);
    ASSERT_FALSE(product);
    EXPECT_EQ(product.error().kind, UpdateErrorKind::ProductOrChannel);

    auto bytes = signed_manifest(manifest_for(4));
    bytes[bytes.size() - 70] ^= 1;  // inside the payload
    auto tampered = evaluate_manifest(updater_, bytes, {}, kNow);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, UpdateErrorKind::ManifestRejected);
    EXPECT_TRUE(to_text(tampered.error()).starts_with("manifesto recusado: "))
        << to_text(tampered.error());

    auto stranger_key = identity::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
    auto foreign = evaluate_manifest(
        updater_, *identity::sign_update_manifest(manifest_for(4), stranger_key), {}, kNow);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(to_text(foreign.error()),
              "manifesto recusado: chave de release desconhecida (kid fora do conjunto fixado)");

    EXPECT_EQ(state_text(), before);

    // A damaged state file fails the evaluation and stays as it is.
    testing::write_text(updater_.state_path(), "{}");
    auto damaged = evaluate(manifest_for(4));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, UpdateErrorKind::State);
    EXPECT_EQ(state_text(), "{}");
}

}  // namespace
}  // namespace zel::update
