#pragma once
// The release keys that may sign a manifest, and the identity of this build:
// both fixed when the program is built (CMake cache variables of
// libs/zel-update). zel-update only declares the functions below; they are
// defined in the build library an executable links (zel::update_build for
// the program).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zel/identity/update.hpp"

namespace zel::update {

using ReleaseKey = identity::VerifyingKey;

inline constexpr std::size_t kMaxReleaseKeys = 2;

// Comma-separated keys of 64 hex digits (either case), white space around
// each allowed, empty pieces skipped. The first bad piece fails the whole
// list: "chave de release não é hex de 32 bytes", "... não tem 32 bytes",
// "... inválida" (no curve point), "... fraca" (small order), "... repetida";
// "chaves de release demais" past two keys. An empty list is a result.
[[nodiscard]] std::expected<std::vector<ReleaseKey>, std::string> parse_release_keys(
    std::string_view text);

// The compiled-in list, or none when it does not parse (which disables
// updating; the reason is not kept).
std::vector<ReleaseKey> pinned_release_keys();

struct BuildIdentity {
    std::string product;  // "kesto-host"
    std::string target;   // the manifest artifact this build installs
    std::uint64_t seq = 0;
    identity::ReleaseChannel channel = identity::ReleaseChannel::Stable;
};

std::uint64_t build_seq();
identity::ReleaseChannel build_channel();
std::string_view build_target();
// "kesto-host", build_target(), build_seq(), build_channel().
BuildIdentity build_identity();

}  // namespace zel::update
