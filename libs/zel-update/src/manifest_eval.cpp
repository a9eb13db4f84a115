#include "zel/update/manifest_eval.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "zel/crypto/digest.hpp"
#include "zel/update/update_state.hpp"
#include "zel/base/try.hpp"

namespace zel::update {
namespace {

constexpr std::string_view kRolloutLabel = "kesto/update-rollout/v1";

}  // namespace

std::uint32_t rollout_bucket(const identity::Bytes32& device_kid, std::uint64_t seq) {
    std::array<std::uint8_t, 8> seq_be{};
    for (std::size_t k = 0; k < 8; ++k)
        seq_be[k] = static_cast<std::uint8_t>(seq >> (56 - 8 * k));
    crypto::Sha256 h;
    h.update({reinterpret_cast<const std::uint8_t*>(kRolloutLabel.data()), kRolloutLabel.size()});
    h.update(device_kid);
    h.update(seq_be);
    const auto digest = h.finish();
    return ((std::uint32_t{digest[0]} << 8) | digest[1]) % 100;
}

std::expected<UpdateOutcome, UpdateError> evaluate_manifest(
    const Updater& updater, std::span<const std::uint8_t> manifest_bytes,
    const identity::Bytes32& device_kid, std::uint64_t now) {
    auto verified = identity::verify_update_manifest(manifest_bytes, updater.release_keys(), now);
    if (!verified)
        return std::unexpected(UpdateError::manifest_rejected(std::move(verified.error())));
    identity::UpdateManifest& m = *verified;
    if (m.product != updater.product() || m.channel != updater.channel())
        return std::unexpected(UpdateError::product_or_channel());

    auto state = updater_state(updater);
    if (!state)
        return std::unexpected(state.error());
    if (m.seq < state->manifest_seq ||
        (m.seq == state->manifest_seq && m.iat < state->manifest_iat))
        return std::unexpected(UpdateError::rollback(m.seq, state->manifest_seq));
    if (m.seq != state->manifest_seq || m.iat != state->manifest_iat) {
        state->manifest_seq = m.seq;
        state->manifest_iat = m.iat;
        ZEL_TRY_VOID(save_update_state(*state, updater.update_dir(), updater.account()));
    }

    const bool revoked = identity::is_seq_revoked(m, updater.build_seq());
    if (m.seq <= updater.build_seq())
        return UpdateOutcome{std::move(m), outcome::UpToDate{}};
    if (std::find(state->failed_seqs.begin(), state->failed_seqs.end(), m.seq) !=
        state->failed_seqs.end()) {
        const auto seq = m.seq;
        return UpdateOutcome{std::move(m), outcome::PreviouslyFailed{seq}};
    }
    // A withdrawn running build takes the release whatever its bucket.
    if (!revoked && rollout_bucket(device_kid, m.seq) >= m.rollout)
        return UpdateOutcome{std::move(m), outcome::NotInRollout{}};
    const identity::ManifestArtifact* artifact = identity::find_artifact(m, updater.target());
    if (!artifact)
        return std::unexpected(UpdateError::no_artifact(updater.target()));
    outcome::Update update{*artifact, m.version, m.seq, revoked};
    return UpdateOutcome{std::move(m), std::move(update)};
}

}  // namespace zel::update
