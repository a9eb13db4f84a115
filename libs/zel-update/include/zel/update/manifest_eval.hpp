#pragma once
// What to do with a signed release manifest: refuse it, note it and stay,
// or install the release it offers, with the anti-rollback mark and the
// staged rollout.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "zel/identity/update.hpp"
#include "zel/update/update_error.hpp"
#include "zel/update/updater.hpp"

namespace zel::update {

namespace outcome {
// The release is not newer than the running build.
struct UpToDate {};
// Newer, but this device's bucket is outside the rollout.
struct NotInRollout {};
// Installed before and rolled back: never again.
struct PreviouslyFailed {
    std::uint64_t seq = 0;
};
struct Update {
    identity::ManifestArtifact artifact;
    std::string version;
    std::uint64_t seq = 0;
    bool revoked = false;  // the manifest withdraws the running build
};
}  // namespace outcome

struct UpdateOutcome {
    identity::UpdateManifest manifest;  // verified
    std::variant<outcome::UpToDate, outcome::NotInRollout, outcome::PreviouslyFailed,
                 outcome::Update>
        decision;
};

// Verifies `manifest_bytes` with the release keys at `now`, checks product
// and channel, enforces and advances the mark in "update-state.json", then
// decides. The mark advances for every manifest that passes the checks,
// whatever the decision.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> evaluate_manifest(
    const Updater& updater, std::span<const std::uint8_t> manifest_bytes,
    const identity::Bytes32& device_kid, std::uint64_t now);

// 0..99: SHA-256("kesto/update-rollout/v1" || device kid || seq as 8 bytes
// big-endian); the first two bytes big-endian, modulo 100.
std::uint32_t rollout_bucket(const identity::Bytes32& device_kid, std::uint64_t seq);

}  // namespace zel::update
