#pragma once
// The release manifest: which build of a product is current on a channel,
// what is withdrawn, the rollout share and the package of each target,
// signed by a pinned release key.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/identity/signed_types.hpp"

namespace zel::identity {

inline constexpr std::size_t kMaxRevokedSeqs = 256;
inline constexpr std::size_t kMaxManifestArtifacts = 8;
inline constexpr std::uint64_t kMaxArtifactSize = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kMaxManifestSpanSecs = 7'776'000;  // 90 days
inline constexpr std::uint64_t kManifestIssueSkewSecs = 300;

enum class ReleaseChannel : std::uint8_t { Stable, Beta };

std::string_view to_text(ReleaseChannel channel);  // "stable", "beta"
[[nodiscard]] std::optional<ReleaseChannel> parse_release_channel(std::string_view text);

struct ManifestArtifact {
    std::string target;
    std::string url;
    Bytes32 sha256{};
    std::uint64_t size = 0;
    bool operator==(const ManifestArtifact&) const = default;
};

struct UpdateManifest {
    std::string product;
    ReleaseChannel channel = ReleaseChannel::Stable;
    std::uint64_t seq = 0;
    std::string version;
    std::uint64_t iat = 0;
    std::uint64_t exp = 0;
    std::uint64_t min_seq = 0;
    std::vector<std::uint64_t> revoked;  // strictly ascending
    std::uint8_t rollout = 0;            // percent of devices
    std::vector<ManifestArtifact> artifacts;
    bool operator==(const UpdateManifest&) const = default;
};

enum class ManifestErrorKind : std::uint8_t {
    Malformed,
    NotCanonical,
    Invalid,
    BadSignature,
    UnknownKey,
    OutOfWindow,
    FormatVersion,
};

struct [[nodiscard]] ManifestError {
    ManifestErrorKind kind;
    std::string text;  // only for Invalid

    static ManifestError of(ManifestErrorKind kind) { return ManifestError{kind, {}}; }
    static ManifestError invalid(std::string_view text) {
        return ManifestError{ManifestErrorKind::Invalid, std::string(text)};
    }
    bool operator==(const ManifestError&) const = default;
};

std::string to_text(const ManifestError& error);
std::string debug_text(const ManifestError& error);
ManifestError manifest_error_from(const ContextError& error);

bool is_valid_product(std::string_view text);
bool is_valid_version(std::string_view text);
bool is_valid_target(std::string_view text);
bool is_valid_artifact_url(std::string_view text);

[[nodiscard]] std::expected<void, ManifestError> validate_update_manifest(
    const UpdateManifest& manifest);

// `release_keys` are pinned: the manifest's kid must name one of them.
[[nodiscard]] std::expected<UpdateManifest, ManifestError> verify_update_manifest(
    std::span<const std::uint8_t> bytes, std::span<const VerifyingKey> release_keys,
    std::uint64_t now);

// Issuer side: validates, encodes, signs.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ManifestError> sign_update_manifest(
    const UpdateManifest& manifest, const SigningKey& release_key);

// seq < min_seq, or listed in `revoked`.
bool is_seq_revoked(const UpdateManifest& manifest, std::uint64_t seq);

// The first artifact whose target equals `target` byte for byte.
const ManifestArtifact* find_artifact(const UpdateManifest& manifest, std::string_view target);

}  // namespace zel::identity
